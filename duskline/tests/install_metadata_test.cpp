// The marker file's record: golden bytes of the written layout and the
// reading table.

#include "duskline/install_metadata/install_metadata.hpp"

#include <gtest/gtest.h>

namespace {

using namespace duskline::install_metadata;

constexpr std::string_view kMarkerProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kMarkerModule = "aaaaaaaa-0000-4000-8000-000000000001";

TEST(InstallMetadata, WrittenLayout) {
  InstallMetadata m;
  m.product_id = *runtime::Uuid::parse(kMarkerProduct);
  m.product_slug = "game";
  // Set so that the comparison below would fail if the root were written into the marker.
  m.install_root = "C:\\never\\written";
  // The bytes are fixed: two blanks of indentation, no newline at the end, an empty modules list
  // written as [], and no deletion_exceptions field while that list is empty.
  EXPECT_EQ(serialize_install_metadata(m).value(),
            "{\n  \"product_id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d\",\n  \"product_slug\": \"game\",\n  \"modules\": []\n}");
  m.modules.push_back({*runtime::Uuid::parse(kMarkerModule), "M\"1\\/\x01\xc3\xa9", InstalledModuleState::Active});
  m.modules.push_back({*runtime::Uuid::parse(kMarkerModule), std::nullopt, InstalledModuleState::CleanupPending});
  m.deletion_exceptions = {"saves/**", "C:\\Games\\X\t"};
  EXPECT_EQ(serialize_install_metadata(m).value(),
            "{\n  \"product_id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d\",\n  \"product_slug\": \"game\",\n  \"modules\": [\n"
            "    {\n      \"module_id\": \"aaaaaaaa-0000-4000-8000-000000000001\",\n      \"manifest_id\": \"M\\\"1\\\\/\\u0001\xc3\xa9\",\n"
            "      \"state\": \"active\"\n    },\n"
            "    {\n      \"module_id\": \"aaaaaaaa-0000-4000-8000-000000000001\",\n      \"state\": \"cleanup_pending\"\n    }\n  ],\n"
            "  \"deletion_exceptions\": [\n    \"saves/**\",\n    \"C:\\\\Games\\\\X\\t\"\n  ]\n}");
  // A lone 0xff is not valid UTF-8, so writing fails instead of producing a broken file.
  m.product_slug = "\xff";
  EXPECT_FALSE(serialize_install_metadata(m).has_value());
}

TEST(InstallMetadata, ReadingTable) {
  struct Row {
    std::string body;
    std::string want;  // the record written back, or the reader's error
  };
  // Left open so that rows can append fields and close it. It is 74 characters long, which
  // explains the columns: in "} x" the brace is column 75 and the x is column 77.
  const std::string head = std::string(R"({"product_id":")") + std::string(kMarkerProduct) + R"(","product_slug":"game")";
  const std::string minimal = "{\n  \"product_id\": \"" + std::string(kMarkerProduct) + "\",\n  \"product_slug\": \"game\",\n  \"modules\": []\n}";
  // Three inputs lead here or nearby: a module without a state is read as active, a null manifest
  // id counts as absent, and a braced upper-case id is written back bare and in lower case.
  const std::string one_module = "{\n  \"product_id\": \"" + std::string(kMarkerProduct) +
                                 "\",\n  \"product_slug\": \"game\",\n  \"modules\": [\n    {\n      \"module_id\": \"" + std::string(kMarkerModule) +
                                 "\",\n      \"state\": \"active\"\n    }\n  ]\n}";
  // Unknown fields are skipped, yet a known one given twice is an error. Null is accepted for
  // manifest_id but not for modules, state names are case-sensitive, and a byte order mark is
  // refused.
  const std::vector<Row> rows = {
      {head + "}", minimal},
      {head + R"(,"_install_root":"D:\\x","extra":{"a":1},"deletion_exceptions":[]})", minimal},
      {head + R"(,"modules":[{"module_id":")" + std::string(kMarkerModule) + R"("}]})", one_module},
      {head + R"(,"modules":[{"module_id":"{AAAAAAAA-0000-4000-8000-000000000001}","manifest_id":null,"state":"active"}]})", one_module},
      {head + R"(,"modules":null})", "invalid type: null, expected a sequence for field `modules` at line 1 column 89"},
      {head + R"(,"modules":[{"module_id":")" + std::string(kMarkerModule) + R"(","state":"Active"}]})",
       "unknown variant, expected one of `active`, `cleanup_pending` for field `state` at line 1 column 154"},
      {head + R"(,"product_slug":"x"})", "duplicate field `product_slug` at line 1 column 89"},
      {R"({"product_slug":"game"})", "missing field `product_id` at line 1 column 23"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf" + head + "}", "expected value at line 1 column 1"},
      {head + "} x", "trailing characters at line 1 column 77"},
  };
  for (const auto& row : rows) {
    auto r = parse_install_metadata(row.body);
    // Writing the record back lets one string comparison cover both the parsed values and the
    // error texts.
    const std::string got = r ? serialize_install_metadata(*r).value() : r.error().to_string();
    EXPECT_EQ(got, row.want) << row.body;
  }
}

}  // namespace
