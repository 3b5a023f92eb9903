/*
 * Pins how JSON text becomes structs and goes back: what is accepted, the exact message and
 * position of an error, and the written form. Inner and Outer name their members once in
 * json_fields, and that list serves both directions. error_of turns a read into one comparable
 * string, and doc supplies a valid id so that a case shows only what it varies. UUID and RFC 3339
 * text are checked on their own at the end.
 */
#include "runtime/json/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace runtime::json {
namespace {

struct Inner {
  std::string os;
  std::int32_t rank = 0;
  static constexpr std::string_view json_name = "Inner";
  template <class V, class S>
  static void json_fields(V& v, S& self) {
    v.required("os", self.os);
    v.defaulted("rank", self.rank);
  }
};

struct Outer {
  Uuid id;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::vector<Inner> inner;
  std::optional<std::int64_t> size;
  static constexpr std::string_view json_name = "Outer";
  template <class V, class S>
  static void json_fields(V& v, S& self) {
    // The order of these calls matters twice: members are written in it, and it gives each one its
    // position when the struct comes as an array. The kind of call decides about absence: tags may
    // be missing but not null, while note may be either.
    v.required("id", self.id);
    v.defaulted("tags", self.tags);
    v.optional("note", self.note);
    v.required("inner", self.inner);
    v.optional("size", self.size);
  }
};

std::string error_of(std::string_view text) {
  auto r = read_document<Outer>(text);
  return r ? std::string("ok") : r.error().to_string();
}

// 38 characters with its quotes, so in doc the id ends at column 6 + 38 = 44, and the columns
// expected below count on from there.
constexpr std::string_view kId = "\"5b0f8a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5b\"";

std::string doc(std::string_view rest) { return std::string("{\"id\":") + std::string(kId) + std::string(rest) + "}"; }

// An array may stop early if the members left out can be absent: four elements pass for Outer
// because only size is missing, while one element leaves out the required inner.
TEST(JsonCodec, ReadingRulesAndTheirMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the last character taken in. A second inner fails at 44 + 11 + 8 = 63,
  // the closing quote of its key; a rank of 2147483648, one above the i32 maximum, ends at 71 + 10
  // = 81.
  const std::vector<Case> cases = {
      {doc(",\"inner\":[]"), "ok"},
      {doc(",\"inner\":[],\"unknown\":{\"deep\":[1,2,{}]}"), "ok"},
      {doc(""), "missing field `inner` at line 1 column 45"},
      {doc(",\"inner\":[],\"inner\":[]"), "duplicate field `inner` at line 1 column 63"},
      {doc(",\"inner\":[],\"unknown\":1,\"unknown\":2"), "ok"},
      {doc(",\"inner\":5"), "invalid type: integer, expected a sequence for field `inner` at line 1 column 54"},
      {doc(",\"inner\":[5]"), "invalid type: integer, expected struct Inner for field `inner` at line 1 column 55"},
      {doc(",\"inner\":[],\"tags\":null"), "invalid type: null, expected a sequence for field `tags` at line 1 column 67"},
      {doc(",\"inner\":[],\"note\":null"), "ok"},
      {doc(",\"inner\":[{\"os\":\"w\",\"rank\":2147483648}]"), "invalid value: integer, expected i32 for field `rank` at line 1 column 81"},
      {doc(",\"inner\":[{\"os\":\"w\",\"rank\":1.0}]"), "invalid type: floating point, expected i32 for field `rank` at line 1 column 74"},
      {doc(",\"inner\":[{\"os\":\"w\",\"rank\":-5}]"), "ok"},
      // What was found is named by its kind only: the text may be a secret.
      {doc(",\"inner\":[{\"os\":\"w\",\"rank\":\"s3cret-tok\"}]"), "invalid type: string, expected i32 for field `rank` at line 1 column 83"},
      {doc(",\"inner\":[],\"size\":9223372036854775808"), "invalid value: integer, expected i64 for field `size` at line 1 column 82"},
      {doc(",\"inner\":[],\"size\":-9223372036854775808"), "ok"},
      {doc(",\"inner\":[[\"w\"]]"), "ok"},
      {doc(",\"inner\":[[]]"), "invalid length 0, expected struct Inner with 2 elements for field `inner` at line 1 column 56"},
      {doc(",\"inner\":[[\"w\",1,2]]"), "invalid length 3, expected fewer elements in array for field `inner` at line 1 column 63"},
      {std::string("[") + std::string(kId) + "]", "invalid length 1, expected struct Outer with 5 elements at line 1 column 40"},
      {std::string("[") + std::string(kId) + ",[],null,[]]", "ok"},
      {"{\"id\":\"xyz\",\"inner\":[]}", "invalid UUID length: expected 32, 36, 38 or 45 characters, found 3 for field `id` at line 1 column 11"},
      {"{\"id\":7,\"inner\":[]}", "invalid type: integer, expected a formatted UUID string for field `id` at line 1 column 7"},
      {"\"text\"", "invalid type: string, expected struct Outer at line 1 column 6"},
      {doc(",\"inner\":[]") + " \n\t\r", "ok"},
      {doc(",\"inner\":[]") + " x", "trailing characters at line 1 column 58"},
      {doc(",\"inner\":[]") + "{}", "trailing characters at line 1 column 57"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf" + doc(",\"inner\":[]"), "expected value at line 1 column 1"},
      {"{\"id\":", "EOF while parsing an object at line 1 column 6"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"{\"id\":\"abc", "EOF while parsing a string at line 1 column 10"},
      {"{\n\"inner\":[]\n}", "missing field `id` at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// An enclosing object counts as a level too: 128 brackets under x make 129, and the last opening
// one stands at column 55 + 5 + 128 = 188, where the error is reported.
TEST(JsonCodec, NestingIsLimitedTo128Levels) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)).has_value());
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  // Inside a skipped member too.
  EXPECT_EQ(error_of(doc(",\"inner\":[],\"x\":" + nested(128))), "recursion limit exceeded at line 1 column 188");
}

TEST(JsonCodec, DefaultsOptionalsAndWritingInFieldOrder) {
  // The first inner has its keys out of order; the second is an array without rank, which falls
  // back to 0. The doubled backslash leaves the escape for the JSON reader, which turns it into
  // the UTF-8 bytes c3 a9.
  auto r = read_document<Outer>(doc(",\"inner\":[{\"rank\":3,\"os\":\"a\\u00e9\"},[\"b\"]],\"note\":\"n\""));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->note, "n");
  EXPECT_FALSE(r->size.has_value());
  ASSERT_EQ(r->inner.size(), 2u);
  EXPECT_EQ(r->inner[0].os, "a\xc3\xa9");
  EXPECT_EQ(r->inner[1].rank, 0);
  EXPECT_EQ(dump_compact(*r),
            "{\"id\":\"5b0f8a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5b\",\"tags\":[],\"note\":\"n\",\"inner\":[{\"os\":\"a\xc3\xa9\",\"rank\":3},"
            "{\"os\":\"b\",\"rank\":0}],\"size\":null}");
}

TEST(Uuid, FourFormsInEitherCaseWrittenHyphenatedLowerCase) {
  const std::string want = "5b0f8a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
  for (std::string_view text : {"5b0f8a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5b", "5B0F8A9E1C2D4E3F8A9B0C1D2E3F4A5B",
                                "{5b0f8a9e-1C2D-4e3f-8a9b-0c1d2e3f4a5b}", "urn:uuid:5b0f8a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5B"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.has_value()) << text << ": " << u.error();
    EXPECT_EQ(u->to_string(), want);
  }
  // The right length is not enough: the second text has 36 characters but lacks its first hyphen,
  // the third has 38 in the wrong brackets, and the fourth 45 with a wrong prefix.
  for (std::string_view bad : {"5b0f8a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5", "5b0f8a9e1c2d-4e3f-8a9b-0c1d2e3f4a5b0",
                               "(5b0f8a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5b)", "urn:uuix:5b0f8a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5b",
                               "5b0f8a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5g", ""})
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  // Earlier bytes weigh more: the next-to-last byte, 00 against 01, decides before the last one,
  // ff against 00.
  EXPECT_LT(*Uuid::parse("00000000-0000-0000-0000-0000000000ff"), *Uuid::parse("00000000-0000-0000-0000-000000000100"));
}

TEST(Rfc3339, OffsetsAreHeldAsUtcAndWrittenWithZ) {
  auto plus_two = parse_rfc3339("2024-05-01T12:30:00+02:00");
  ASSERT_TRUE(plus_two.has_value()) << plus_two.error();
  EXPECT_EQ(format_rfc3339(*plus_two), "2024-05-01T10:30:00Z");
  // A fraction of .5 is padded to three digits, while .000001 keeps six. The offset is subtracted,
  // so 10:30 at -00:30 is 11:00 UTC.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-01T10:30:00.5Z")), "2024-05-01T10:30:00.500Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-01t10:30:00.000001-00:30")), "2024-05-01T11:00:00.000001Z");
  for (std::string_view bad : {"2024-05-01", "2024-05-01T10:30:00", "2024-05-01T10:30:00+0200", "2024-13-01T10:30:00Z", "x"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

}  // namespace
}  // namespace runtime::json
