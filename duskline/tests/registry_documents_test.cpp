// The registry's documents: each row is a body as the registry might send it,
// and either the compact JSON the reader's value writes back (in the
// records' key order, defaults filled in) or the reader's error text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duskline/registry_client/catalogue.hpp"
#include "duskline/registry_client/product_detail.hpp"
#include "duskline/registry_client/resolve_types.hpp"
#include "runtime/json/codec.hpp"

namespace {

using namespace duskline::registry_client;

// Both ids have the 36 characters of a hyphenated UUID, a length that the expected columns below
// count on.
constexpr std::string_view kPid = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kMid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The default text is exactly 110 characters long, and the column numbers in the tables follow
// from that, so changing a value here shifts them. extra goes in before the closing brace and must
// bring its own leading comma; description carries its trailing comma, so passing "" removes the
// field cleanly.
std::string product(std::string_view extra = "", std::string_view description = R"("description":"D",)") {
  return std::string(R"({"id":")") + std::string(kPid) + R"(","slug":"s","name":"N",)" + std::string(description) +
         R"("product_profile":"Live")" + std::string(extra) + "}";
}
// As with product(), extra needs a leading comma. Up to the closing brace the default text has 99
// characters, from which the columns of module errors are counted.
std::string module(std::string_view extra = "") {
  return std::string(R"({"module_id":")") + std::string(kMid) + R"(","module_slug":"m","name":"M","description":"MD")" +
         std::string(extra) + "}";
}
// rest is added straight after the product value and so starts with a comma or is empty. The
// opening {"product": takes 11 characters, which puts the end of a default product at column 121.
std::string detail(std::string_view product_json, std::string_view rest) {
  return std::string(R"({"product":)") + std::string(product_json) + std::string(rest) + "}";
}

// Reads the body as T and writes the value back, so a single string covers both outcomes. The
// "error: " prefix keeps a failure from being mistaken for JSON output.
template <class T>
std::string outcome(std::string_view body) {
  auto r = runtime::json::read_document<T>(body);
  return r ? runtime::json::dump_compact(*r) : "error: " + r.error().to_string();
}

// What the default product() reads as: fields absent from the input appear with their defaults, an
// empty string, 0 or null depending on the field.
const std::string kProductGolden = std::string(R"({"id":")") + std::string(kPid) +
                                   R"(","slug":"s","name":"N","description":"D","entry_point":"","working_directory":"",)"
                                   R"("product_profile":"Live","sort_order":0,"icon_url":null,"parent_id":null,"required_role":null})";
// The same for module(). Absent lists come back as [], while absent sizes and ids come back as
// null, so "not given" stays distinct from a size of 0.
const std::string kModuleGolden = std::string(R"({"module_id":")") + std::string(kMid) +
                                  R"(","module_slug":"m","name":"M","description":"MD","sort_order":0,"required":false,)"
                                  R"("background":false,"active_manifest_id":null,"build_info":null,"group_id":null,"access_mode":"",)"
                                  R"("module_type":"","image_url":null,"required_role":null,"platforms":[],"relations":[],)"
                                  R"("download_size_compressed":null,"download_size_uncompressed":null})";

// Expected text of a whole detail. Only the modules can be filled in; a row that needs another
// list swaps its empty [] by means of replace().
std::string golden_detail(std::string_view product_json, std::string_view modules) {
  return std::string(R"({"product":)") + std::string(product_json) +
         R"(,"launch_args":[],"config_defaults":[],"dependencies":[],"modules":[)" + std::string(modules) + R"(],"module_groups":[]})";
}
// Changes the first occurrence only. from has to be present: otherwise find() gives npos and
// std::string::replace throws out_of_range, so an outdated search text fails the test instead of
// passing unnoticed.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Columns count characters from 1 and can be checked by hand. Without modules the document is 11 +
// 110 + 1 = 122 characters, and the missing field is reported at that last brace. Dropping the 18
// characters of the description gives 11 + 92 = 103, the brace that closes the product. A wrong
// value is reported at its own last character: launch_args null ends at 121 + 19 = 140.
TEST(RegistryDocuments, ProductDetailReadingTable) {
  struct Row {
    std::string name;
    // Records may also come as arrays in field order. Five elements are enough for a detail, as
    // the sixth, module_groups, has a default; the product alone is refused and the message names
    // the length found, 1. The relation in "time a number" uses this form as well, so its third
    // element, 1, is read as created_at.
    std::string body;
    // The output is normalised, so it can differ from the input: braces around a UUID disappear,
    // 12:00+02:00 becomes 10:00Z, and the profile {"Editor":null} is written as "Editor". A
    // fraction of a second such as .250 is kept.
    std::string want;
  };
  const std::string mod = module();
  // Null is accepted only where a field can hold it: icon_url may be null, launch_args may not.
  // For valid_exit_codes a missing list reads as null and an empty one stays [], so the two remain
  // apart. Integers are checked against their width, with 2^31 too large for i32 and 2^63 for i64,
  // and 1.0 isn't taken as an integer. Unknown keys are skipped but still count for nesting: the
  // error at column 267 is the 128th bracket, 139 + 128.
  const std::vector<Row> rows = {
      {"product and modules only", detail(product(), R"(,"modules":[])"), golden_detail(kProductGolden, "")},
      {"one module, defaults", detail(product(), ",\"modules\":[" + mod + "]"), golden_detail(kProductGolden, kModuleGolden)},
      {"no modules", detail(product(), ""), "error: missing field `modules` at line 1 column 122"},
      {"no description", detail(product("", ""), R"(,"modules":[])"), "error: missing field `description` at line 1 column 103"},
      {"icon null", detail(product(R"(,"icon_url":null)"), R"(,"modules":[])"), golden_detail(kProductGolden, "")},
      {"launch_args null", detail(product(), R"(,"launch_args":null,"modules":[])"),
       "error: invalid type: null, expected a sequence for field `launch_args` at line 1 column 140"},
      {"sort_order 2^31", detail(product(R"(,"sort_order":2147483648)"), R"(,"modules":[])"),
       "error: invalid value: integer, expected i32 for field `sort_order` at line 1 column 144"},
      {"sort_order -5", detail(product(R"(,"sort_order":-5)"), R"(,"modules":[])"),
       golden_detail(replace(kProductGolden, "\"sort_order\":0", "\"sort_order\":-5"), "")},
      {"sort_order 1.0", detail(product(R"(,"sort_order":1.0)"), R"(,"modules":[])"),
       "error: invalid type: floating point, expected i32 for field `sort_order` at line 1 column 137"},
      {"size 2^63", detail(product(), ",\"modules\":[" + module(R"(,"download_size_compressed":9223372036854775808)") + "]"),
       "error: invalid value: integer, expected i64 for field `download_size_compressed` at line 1 column 279"},
      {"size -1 and null", detail(product(), ",\"modules\":[" + module(R"(,"download_size_compressed":-1,"download_size_uncompressed":null)") + "]"),
       golden_detail(kProductGolden, replace(kModuleGolden, "\"download_size_compressed\":null", "\"download_size_compressed\":-1"))},
      {"exit codes empty vs missing",
       detail(product(), R"(,"modules":[],"dependencies":[{"id":"a","kind":"k","version":"1","url":"u","hash":"h","valid_exit_codes":[]},)"
                         R"({"id":"b","kind":"k","version":"1","url":"u","hash":"h"}])"),
       replace(golden_detail(kProductGolden, ""), "\"dependencies\":[]",
               R"("dependencies":[{"id":"a","kind":"k","version":"1","url":"u","hash":"h","args":[],"valid_exit_codes":[],"elevate":false},)"
               R"({"id":"b","kind":"k","version":"1","url":"u","hash":"h","args":[],"valid_exit_codes":null,"elevate":false}])")},
      {"profile lower case", detail(replace(product(), "\"Live\"", "\"live\""), R"(,"modules":[])"),
       "error: unknown variant, expected one of `Live`, `Test`, `Development`, `Editor` for field `product_profile` at line 1 column 120"},
      {"profile as object", detail(replace(product(), "\"Live\"", R"({"Editor":null})"), R"(,"modules":[])"),
       golden_detail(replace(kProductGolden, "\"Live\"", "\"Editor\""), "")},
      {"product a number", R"({"product":5,"modules":[]})", "error: invalid type: integer, expected struct ProductInfo for field `product` at line 1 column 12"},
      {"relation time +02:00",
       detail(product(), ",\"modules\":[" + module(std::string(R"(,"relations":[{"target_module_id":")") + std::string(kMid) +
                                                   R"(","relation_type":"needs","created_at":"2024-03-01T12:00:00+02:00","updated_at":"2024-03-01T10:00:00.250Z"}])") + "]"),
       golden_detail(kProductGolden, replace(kModuleGolden, "\"relations\":[]",
                                             std::string(R"("relations":[{"target_module_id":")") + std::string(kMid) +
                                                 R"(","relation_type":"needs","created_at":"2024-03-01T10:00:00Z","updated_at":"2024-03-01T10:00:00.250Z"}])"))},
      {"time a number", detail(product(), ",\"modules\":[" + module(std::string(R"(,"relations":[[")") + std::string(kMid) + R"(","x",1,2]])") + "]"),
       "error: invalid type: integer, expected an RFC 3339 formatted date and time string for field `created_at` at line 1 column 291"},
      {"extra keys everywhere", detail(product(R"(,"zz":{"a":[1,{"b":null}]})"), ",\"extra\":true,\"modules\":[" + module(R"(,"q":1)") + "]"),
       golden_detail(kProductGolden, kModuleGolden)},
      {"duplicate slug", detail(replace(product(), R"("slug":"s",)", R"("slug":"s","slug":"t",)"), R"(,"modules":[])"),
       "error: duplicate field `slug` at line 1 column 73"},
      {"array form", std::string("[") + product() + ",[],[],[],[]]", golden_detail(kProductGolden, "")},
      {"array form short", std::string("[") + product() + "]", "error: invalid length 1, expected struct ProductDetail with 6 elements at line 1 column 112"},
      {"uuid braces", detail(replace(product(), std::string(kPid), "{" + std::string(kPid) + "}"), R"(,"modules":[])"), golden_detail(kProductGolden, "")},
      {"uuid wrong type", detail(replace(product(), "\"" + std::string(kPid) + "\"", "true"), R"(,"modules":[])"),
       "error: invalid type: boolean, expected a formatted UUID string for field `id` at line 1 column 21"},
      {"trailing value", detail(product(), R"(,"modules":[])") + " {}", "error: trailing characters at line 1 column 137"},
      {"trailing white space", detail(product(), R"(,"modules":[])") + " \r\n\t", golden_detail(kProductGolden, "")},
      {"empty body", "", "error: EOF while parsing a value at line 1 column 0"},
      {"cut in a string", R"({"product":{"id":"11)", "error: EOF while parsing a string at line 1 column 20"},
      {"too deep", detail(product(), R"(,"modules":[],"x":)" + std::string(128, '[') + std::string(128, ']')),
       "error: recursion limit exceeded at line 1 column 267"},
  };
  // EXPECT rather than ASSERT, so that one failing row doesn't hide the others; the name tells
  // which row it was.
  for (const auto& row : rows) EXPECT_EQ(outcome<ProductDetail>(row.body), row.want) << row.name;
}

TEST(RegistryDocuments, CatalogueAndManifestStateTable) {
  // Left without its closing brace so that each check can add fields before closing it. It has 124
  // characters, or 125 after the opening bracket of the list.
  const std::string summary = std::string(R"({"id":")") + std::string(kPid) + R"(","slug":"s","name":"N","description":"D","sort_order":3,"product_profile":"Test")";
  // The output follows the record's own key order: icon_url and required_role are written ahead of
  // product_profile, although the input has neither.
  const std::string summary_golden = std::string(R"({"id":")") + std::string(kPid) +
                                     R"(","slug":"s","name":"N","description":"D","sort_order":3,"icon_url":null,"required_role":null,"product_profile":"Test","locked":false})";
  EXPECT_EQ(outcome<std::vector<ProductSummary>>("[" + summary + "}]"), "[" + summary_golden + "]");
  EXPECT_EQ(outcome<std::vector<ProductSummary>>("[" + summary + R"(,"locked":true,"other":[1]}])"),
            "[" + replace(summary_golden, "\"locked\":false", "\"locked\":true") + "]");
  // The swapped word has the same length, so the error falls at 1 + 124 = 125, the end of the
  // profile value.
  EXPECT_EQ(outcome<std::vector<ProductSummary>>("[" + replace(summary, "\"Test\"", "\"test\"") + "}]"),
            "error: unknown variant, expected one of `Live`, `Test`, `Development`, `Editor` for field `product_profile` at line 1 column 125");
  EXPECT_EQ(outcome<std::vector<ProductSummary>>("[" + replace(summary, ":3", ":2147483648") + "}]"),
            "error: invalid value: integer, expected i32 for field `sort_order` at line 1 column 109");
  // A missing locked reads as false, but an explicit null is refused: the default applies to
  // absence alone. The column is 125 plus the 14 characters of ,"locked":null.
  EXPECT_EQ(outcome<std::vector<ProductSummary>>("[" + summary + R"(,"locked":null}])"),
            "error: invalid type: null, expected a boolean for field `locked` at line 1 column 139");
  // The list has to be an array at the top level; even an empty object isn't read as an empty
  // list.
  EXPECT_EQ(outcome<std::vector<ProductSummary>>("{}"), "error: invalid type: map, expected a sequence at line 1 column 2");

  const std::string state = std::string(R"({"product_id":")") + std::string(kPid) + R"(","modules":[)";
  const std::string state_golden = std::string(R"({"product_id":")") + std::string(kPid) + R"(","modules":[)";
  EXPECT_EQ(outcome<ProductManifestState>(state + "]}"), state_golden + "]}");
  // A null active_manifest_id is valid and stays null, and the missing background is filled in as
  // false.
  EXPECT_EQ(outcome<ProductManifestState>(state + R"({"module_id":")" + std::string(kMid) + R"(","module_slug":"m","active_manifest_id":null}]})"),
            state_golden + R"({"module_id":")" + std::string(kMid) + R"(","module_slug":"m","active_manifest_id":null,"background":false}]})");
  // A module given as an array is matched by position: id, slug, manifest, background. It is
  // written back as an object.
  EXPECT_EQ(outcome<ProductManifestState>(state + R"([")" + std::string(kMid) + R"(","m","M1",true]]})"),
            state_golden + R"({"module_id":")" + std::string(kMid) + R"(","module_slug":"m","active_manifest_id":"M1","background":true}]})");
  EXPECT_EQ(outcome<ProductManifestState>(state + R"({"module_id":")" + std::string(kMid) + R"(","module_slug":"m","background":null}]})"),
            "error: invalid type: null, expected a boolean for field `background` at line 1 column 151");
}

TEST(RegistryDocuments, ResolveAnswerAndRequestBody) {
  // Leaves out the optional parts on purpose (manifest_id, tags, warnings and others), so the
  // expected text below shows each default: null, [] or false.
  const std::string answer = std::string(R"({"product_id":")") + std::string(kPid) +
                             R"(","product_slug":"s","product_profile":"Live","modules":[{"module_id":")" + std::string(kMid) +
                             R"(","module_slug":"m"}],"endpoint_groups":[{"endpoint_group_id":")" + std::string(kPid) + R"(","base_urls":["https://c/"]}]})";
  EXPECT_EQ(outcome<ResolveResponse>(answer),
            std::string(R"({"product_id":")") + std::string(kPid) + R"(","product_slug":"s","product_profile":"Live","modules":[{"module_id":")" +
                std::string(kMid) + R"(","module_slug":"m","manifest_id":null,"build_info":null,"endpoint_group_id":null,"tags":[],"background":false}],)"
                R"("endpoint_groups":[{"endpoint_group_id":")" + std::string(kPid) + R"(","base_urls":["https://c/"]}],"warnings":[]})");
  EXPECT_EQ(outcome<ResolveResponse>(replace(answer, "\"Live\"", "\"live\"")),
            "error: unknown variant, expected one of `Live`, `Test`, `Development`, `Editor` for field `product_profile` at line 1 column 96");
  // The answer is 288 characters long, so the stray x stands at column 289.
  EXPECT_EQ(outcome<ResolveResponse>(answer + "x"), "error: trailing characters at line 1 column 289");

  const auto a = *runtime::Uuid::parse(kMid);
  const auto b = *runtime::Uuid::parse(kPid);
  // The ids are written in the order given, with the repeated a kept.
  EXPECT_EQ(resolve_request_body({a, b, a}, "windows", "x86_64"),
            std::string(R"({"selected_module_ids":[")") + std::string(kMid) + R"(",")" + std::string(kPid) + R"(",")" + std::string(kMid) +
                R"("],"os":"windows","arch":"x86_64"})");
  // An empty selection still sends the key, with an empty list as its value.
  EXPECT_EQ(resolve_request_body({}, "windows", "x86_64"), R"({"selected_module_ids":[],"os":"windows","arch":"x86_64"})");
}

}  // namespace
