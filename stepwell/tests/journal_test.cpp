// The recovery journal: exact written bytes, the strict reader's refusals,
// the SID rule and the saved-registration rules.
#include "stepwell/engine/journal.hpp"
#include "stepwell/tests/support/installation.hpp"

#include <gtest/gtest.h>

namespace {

using namespace stepwell;

using stepwell::testing::installation;
using stepwell::testing::kDir;
using stepwell::testing::kSid;

// Version and scope are left at the defaults of Journal, which kSampleBytes expects to be 3 and
// "user". A change to either default breaks the exact-bytes test.
Journal sample_journal() {
  Journal j;
  j.directory = "C:\\Games\\Launcher";
  j.stage = JournalStage::prepared;
  j.sid = kSid;
  j.binaries = {"Orvalinde Launcher.exe", "uninstall.exe"};
  // Lengths are given because the data holds zero bytes. The first value is "a" with its
  // terminator in UTF-16. The second key is recorded as not existing and so carries no values. The
  // keys follow the order of kRegistrationKeys, which the snapshot check insists on.
  j.registration = {{std::string(kRegistrationKeys[0]), true, {{"", 1, std::string("a\0\0\0", 4)}, {"N", 4, std::string("\x01\x00\x00\xff", 4)}}},
                    {std::string(kRegistrationKeys[1]), false, {}}};
  return j;
}

// The literals are raw, so each doubled backslash is JSON's own escape. The text fixes the key
// order, the absence of whitespace and the form of value data: an array of unsigned bytes, where
// ff becomes 255.
const std::string kSampleBytes =
    R"({"version":3,"directory":"C:\\Games\\Launcher","stage":"prepared","scope":"user","sid":"S-1-5-21-1-2-3-1001",)"
    R"("binaries":["Orvalinde Launcher.exe","uninstall.exe"],"registration":[{"key":"Software\\Orvalinde\\Orvalinde Launcher",)"
    R"("exists":true,"values":[{"name":"","kind":1,"data":[97,0,0,0]},{"name":"N","kind":4,"data":[1,0,0,255]}]},)"
    R"({"key":"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvalinde Launcher","exists":false,"values":[]}]})";

TEST(StepwellJournal, ExactBytesAndRoundTrip) {
  auto bytes = encode_journal(sample_journal());
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, kSampleBytes);
  EXPECT_EQ(decode_journal(*bytes), sample_journal());
}

TEST(StepwellJournal, StringEscapes) {
  Journal j = sample_journal();
  j.directory = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9";
  auto bytes = encode_journal(j);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find(R"("directory":"q\"b\\s/\b\t\n\f\r\u0001\u001f)" "\x7f\xc3\xa9\""), std::string::npos) << *bytes;
  EXPECT_EQ(decode_journal(*bytes)->directory, j.directory);
  // A lone ff byte is not UTF-8, so encoding fails instead of writing a journal that could not be
  // read back as text.
  j.directory = "C:\\\xff";
  EXPECT_EQ(encode_journal(j).error(), "Cannot serialize migration recovery journal.");
}

TEST(StepwellJournal, ReaderAcceptsWhitespaceAndAnyKeyOrder) {
  // The same journal with keys shuffled at the top level and inside the nested objects, and with
  // whitespace around tokens and after the closing brace.
  std::string spaced = R"( { "stage" : "prepared", "version":3 , "scope":"user","directory":"C:\\Games\\Launcher",)"
                       R"("binaries":[ "Orvalinde Launcher.exe","uninstall.exe" ],"sid":"S-1-5-21-1-2-3-1001","registration":[)"
                       R"({"values":[{"data":[97,0,0,0],"kind":1,"name":""},{"name":"N","kind":4,"data":[1,0,0,255]}],)"
                       R"("exists":true,"key":"Software\\Orvalinde\\Orvalinde Launcher"},)"
                       R"({"key":"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvalinde Launcher","exists":false,"values":[]}]}
 )";
  EXPECT_EQ(decode_journal(spaced), sample_journal());
}

TEST(StepwellJournal, ReaderRefusals) {
  // Each case starts from a fresh copy of kSampleBytes and changes the first match, so the edit is
  // its only fault. A pattern that is not found is reported by name before replace throws.
  auto replace = [](std::string_view from, std::string_view to) {
    std::string s = kSampleBytes;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Numbers must be plain unsigned integers within range: 4.0 and 4e0 equal 4 but are refused, and
  // 4294967296 is one more than 32 bits hold.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"extra key", replace("\"version\":3", "\"version\":3,\"x\":1")},
      {"repeated key", replace("\"version\":3", "\"version\":3,\"version\":3")},
      {"missing key", replace("\"version\":3,", "")},
      {"null", replace("\"sid\":\"S-1-5-21-1-2-3-1001\"", "\"sid\":null")},
      {"wrong type", replace("\"exists\":true", "\"exists\":1")},
      {"version over 32 bits", replace("\"version\":3", "\"version\":4294967296")},
      {"negative", replace("\"kind\":4", "\"kind\":-4")},
      {"fraction", replace("\"kind\":4", "\"kind\":4.0")},
      {"exponent", replace("\"kind\":4", "\"kind\":4e0")},
      {"data byte over 255", replace("[1,0,0,255]", "[1,0,0,256]")},
      {"stage letter case", replace("\"prepared\"", "\"Prepared\"")},
      {"unknown scope", replace("\"user\"", "\"both\"")},
      {"value key missing", replace("\"name\":\"N\",", "")},
      {"snapshot extra key", replace("\"exists\":false,", "\"exists\":false,\"more\":[],")},
      {"trailing character", kSampleBytes + "x"},
      {"trailing object", kSampleBytes + "{}"},
      {"array at top", "[" + kSampleBytes + "]"},
      {"torn", kSampleBytes.substr(0, kSampleBytes.size() / 2)},
      {"empty", ""},
  };
  // All these refusals share one message, so the case name is the only clue to which one failed.
  for (const auto& [name, bytes] : cases)
    EXPECT_EQ(decode_journal(bytes).error(), kInvalidJournal) << name;
}

TEST(StepwellJournal, CanonicalSid) {
  // The limits are tried on both sides: the authority ends at 2^48 - 1 = 281474976710655, a
  // sub-authority at 2^32 - 1 = 4294967295, and 15 sub-authorities pass where 16 do not. Numbers
  // take no sign or leading zero, though a single 0 is fine. S-1-5-18, 19 and 20 are well formed
  // but denote Windows service accounts, not users.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"S-1-5-21-1-2-3-1001", true},
      {"S-1-0-0", true},
      {"S-1-281474976710655-4294967295", true},
      {"S-1-5-18", false},
      {"S-1-5-19", false},
      {"S-1-5-20", false},
      {"S-1-5", false},
      {"S-1-05-21", false},
      {"S-1-5-021", false},
      {"S-1-+5-21", false},
      {"S-1-5-+21", false},
      {"S-1-281474976710656-1", false},
      {"S-1-5-4294967296", false},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
      {"s-1-5-21", false},
      {"S-2-5-21", false},
      {"S-1-5--21", false},
  };
  for (const auto& [sid, canonical] : cases) EXPECT_EQ(is_canonical_account_sid(sid), canonical) << sid;
}

TEST(StepwellJournal, RegistrationRules) {
  const std::string snapshot_msg = "Invalid registration recovery snapshot.";
  const std::string value_msg = "Invalid registration recovery value.";
  // Applies one change to a new copy of the valid sample registration and validates the result, so
  // cases cannot affect each other.
  auto with = [](auto change) {
    auto r = sample_journal().registration;
    change(r);
    return validate_registration_snapshot(r);
  };
  auto set_first = [&](RegistryValue v) { return with([&](auto& r) { r[0].values = {v}; }); };
  EXPECT_TRUE(with([](auto&) {}).has_value());
  EXPECT_EQ(with([](auto& r) { r.pop_back(); }).error(), snapshot_msg);
  EXPECT_EQ(with([](auto& r) { std::swap(r[0], r[1]); }).error(), snapshot_msg);
  EXPECT_EQ(with([](auto& r) { r[0].key = "software\\Orvalinde\\Orvalinde Launcher"; }).error(), snapshot_msg);
  // The sample's first key still holds two values here, and a key marked as not existing may hold
  // none.
  EXPECT_EQ(with([](auto& r) { r[0].exists = false; }).error(), snapshot_msg);
  // The sample already has a value "N"; names are compared without regard to case, so "n" is a
  // duplicate.
  EXPECT_EQ(with([](auto& r) { r[0].values.push_back({"n", 3, ""}); }).error(), value_msg);
  // The first key has an "N" too: names need to be unique only within their own key. Empty data is
  // allowed for kind 3.
  EXPECT_TRUE(with([](auto& r) { r[1].exists = true; r[1].values = {{"N", 3, ""}}; }).has_value());
  // The two names are the upper and lower case of one accented letter, so case folding must reach
  // beyond ASCII.
  EXPECT_EQ(with([](auto& r) { r[0].values = {{"\xc3\x84", 3, ""}, {"\xc3\xa4", 3, ""}}; }).error(), value_msg);
  // The size limit covers the data of both keys together: 600,000 + 448,577 = 1,048,577 bytes, one
  // more than 1 MiB, although each value alone would fit.
  EXPECT_EQ(with([](auto& r) {
              r[0].values = {{"a", 3, std::string(600'000, 'x')}};
              r[1].exists = true;
              r[1].values = {{"b", 3, std::string(448'577, 'x')}};
            }).error(),
            value_msg);
  // Exactly 1,048,576 bytes of data pass, so the value names do not count towards the limit.
  EXPECT_TRUE(with([](auto& r) {
                r[0].values = {{"a", 3, std::string(600'000, 'x')}};
                r[1].exists = true;
                r[1].values = {{"b", 3, std::string(448'576, 'x')}};
              }).has_value());

  // Kinds 1 and 2 need whole UTF-16 units ending in a zero unit; "ab\0c" has an even length, but
  // its last unit is not zero. Kind 4 needs four bytes and kind 11 eight. For kind 7 the accepted
  // data ends in two zero units. Kinds 0, 5 and 12 are refused.
  const std::vector<std::tuple<std::uint32_t, std::string, bool>> kinds = {
      {1, std::string("\0\0", 2), true},     {1, std::string("a\0\0", 3), false},
      {1, std::string("ab\0c", 4), false},   {2, std::string("a\0\0\0", 4), true},
      {3, "", true},                         {4, "abcd", true},
      {4, "abc", false},                     {7, std::string("\0\0\0\0", 4), true},
      {7, std::string("a\0\0", 3), false},   {7, std::string("a\0\0\0\0\0", 6), true},
      {11, "12345678", true},                {11, "1234", false},
      {0, "", false},                        {5, "abcd", false},
      {12, "", false},
  };
  for (const auto& [kind, data, ok] : kinds)
    EXPECT_EQ(set_first({"v", kind, data}).has_value(), ok) << kind << " " << data.size();
  EXPECT_EQ(set_first({std::string("a\0b", 3), 3, ""}).error(), value_msg);
  // 16,383 characters is also the longest value name the Windows registry takes.
  EXPECT_TRUE(set_first({std::string(16'383, 'n'), 3, ""}).has_value());
  EXPECT_EQ(set_first({std::string(16'384, 'n'), 3, ""}).error(), value_msg);
}

TEST(StepwellJournal, ValidationAgainstTheInstallation) {
  auto check = [](auto change) {
    Journal j = sample_journal();
    change(j);
    return validate_journal(installation(), j);
  };
  EXPECT_TRUE(check([](Journal&) {}).has_value());
  // The directory is compared without regard to case, as Windows paths are.
  EXPECT_TRUE(check([](Journal& j) { j.directory = "c:\\GAMES\\launcher"; }).has_value());
  // Each change breaks one field of an otherwise valid journal. Binaries may neither repeat a name
  // nor list one that the installation does not know.
  const std::vector<std::function<void(Journal&)>> invalid = {
      [](Journal& j) { j.version = 2; },
      [](Journal& j) { j.directory = "C:\\Games\\Other"; },
      [](Journal& j) { j.scope = RegistryScope::machine; },
      [](Journal& j) { j.sid = "S-1-5-21-1-2-3-1002"; },
      [](Journal& j) { j.binaries = {"uninstall.exe", "uninstall.exe"}; },
      [](Journal& j) { j.binaries = {"other.exe"}; },
  };
  for (std::size_t i = 0; i < invalid.size(); ++i) EXPECT_EQ(check(invalid[i]).error(), kInvalidJournal) << i;
  // A fault in the registration keeps its own message instead of becoming kInvalidJournal.
  EXPECT_EQ(check([](Journal& j) { j.registration.pop_back(); }).error(), "Invalid registration recovery snapshot.");
}

}  // namespace
