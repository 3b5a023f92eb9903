// Command-line splitting, installation path rules and the SID codec.
#include "stepwell/windows/command_line.hpp"
#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/sid.hpp"
#include "stepwell/windows/text.hpp"

#include <gtest/gtest.h>

namespace sw = stepwell::windows;

namespace {

std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> out;
  // The conversion result is dereferenced unchecked, so only lines that convert back to UTF-8 may
  // come through here; the invalid-byte test calls the splitter directly.
  for (auto& a : sw::split_command_line(sw::raw_to_utf16(line))) out.push_back(*sw::utf16_to_utf8(a));
  return out;
}

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

// Backslashes count only in front of a quote: each pair gives one, and an odd one left over makes
// the quote literal. So two before a quote give one backslash and open a quoted part, while three
// give one backslash and a plain quote. In the program name they stay literal, and an empty line
// still yields one empty argument.
TEST(StepwellCommandLine, SplitsByTheRuntimeRules) {
  const SplitCase cases[] = {
      {R"(stepwell.exe)", {"stepwell.exe"}},
      {R"("C:\Program Files\x\stepwell.exe" -Action stop)", {R"(C:\Program Files\x\stepwell.exe)", "-Action", "stop"}},
      {R"(C:\a"b c"d\x.exe rest)", {R"(C:\ab cd\x.exe)", "rest"}},
      {"p  a\t\tb ", {"p", "a", "b"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a\\\b)", {"p", R"(a\\\b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p "" x)", {"p", "", "x"}},
      {R"(p "C:\dir\\")", {"p", R"(C:\dir\)"}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.line), c.args) << c.line;
}

TEST(StepwellCommandLine, InvalidBytesBecomeUnpairedSurrogates) {
  auto args = sw::split_command_line(sw::raw_to_utf16("p \xff"));
  ASSERT_EQ(args.size(), 2u);
  EXPECT_FALSE(sw::utf16_to_utf8(args[1]).has_value());
  auto encoded = sw::split_command_line(sw::raw_to_utf16("p \xed\xa0\x80"));  // a lone high surrogate
  ASSERT_EQ(encoded.size(), 2u);
  // The three bytes carry the bits 0xD, 0x20 and 0x00, which join to 0xD800. The unit must survive
  // splitting unchanged, not turn into a replacement character.
  EXPECT_EQ(encoded[1], std::u16string(1, char16_t{0xD800}));
}

struct PathCase {
  const char* in;
  const char* out;  // normal form, or the message
  bool ok;
};

// Rules apply after "." and ".." are resolved: C:\Games\.. shrinks to the root and is refused as
// one, while C:\.. climbs above it and gets the escape message. Slashes turn into backslashes,
// empty components vanish and the drive letter keeps its case.
TEST(StepwellPaths, NormalFormAndRules) {
  const PathCase cases[] = {
      {R"(C:\Games\Launcher)", R"(C:\Games\Launcher)", true},
      {"C:/Games/Launcher", R"(C:\Games\Launcher)", true},
      {R"(C:\Games\.\Launcher\)", R"(C:\Games\Launcher)", true},
      {R"(C:\Games\Old\..\Launcher)", R"(C:\Games\Launcher)", true},
      {R"(d:\x\\y)", R"(d:\x\y)", true},
      {R"(C:\)", "A drive root cannot be an installation directory.", false},
      {R"(C:\Games\..)", "A drive root cannot be an installation directory.", false},
      {R"(C:\..)", "Installation path escaped its drive root.", false},
      {R"(\\server\share\Launcher)", "The installation path must be an absolute local path.", false},
      {R"(\\?\C:\Launcher)", "The installation path must be an absolute local path.", false},
      {R"(\\.\C:\Launcher)", "The installation path must be an absolute local path.", false},
      {"Launcher", "The installation path must be an absolute local path.", false},
      {"C:Games", "The installation path must be an absolute local path.", false},
      {R"(\Games)", "The installation path must be an absolute local path.", false},
      {R"(C:\Games\Launcher.)", "Invalid installation path component.", false},
      {R"(C:\Games\Launcher )", "Invalid installation path component.", false},
      {R"(C:\Games\a|b)", "Invalid installation path component.", false},
      {R"(C:\Games\a:b)", "Invalid installation path component.", false},
      {"C:\\Games\\a\xff", "The installation path must be valid Unicode.", false},
  };
  for (const auto& c : cases) {
    auto r = sw::validate_installation_path(c.in);
    // Has to stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok, and reading the absent one is undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error(), c.out) << c.in;
  }
}

TEST(StepwellPaths, Equality) {
  // Both sides are normalised before comparing, so the trailing backslash makes no difference.
  EXPECT_TRUE(sw::paths_equal(R"(C:\Games\Launcher)", R"(c:\games\LAUNCHER\)"));
  EXPECT_TRUE(sw::paths_equal("C:\\Spiele\\\xc3\xa4", "C:\\SPIELE\\\xc3\x84"));  // beyond ASCII
  EXPECT_FALSE(sw::paths_equal(R"(C:\Games\A)", R"(C:\Games\B)"));
  EXPECT_FALSE(sw::paths_equal(R"(C:\)", R"(C:\)"));  // fails the rules: equals nothing, not even itself
  EXPECT_FALSE(sw::paths_equal("Launcher", "Launcher"));
}

// The table walks the limits: a subauthority fits 32 bits, so 4294967296 is one too many; the
// authority fits 48 bits, so 0x1000000000000 is too; fifteen subauthorities pass and sixteen fail.
// S-1-5-18, 19 and 20 are well formed but name the built-in service accounts, which are refused as
// users.
TEST(StepwellSid, AcceptedTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"S-1-5-21-1-2-3-1001", true},
      {"S-1-5-32-544", true},
      {"S-1-5-21-1-2-3-1001 ", false},
      {"S-1-5-21-01-2-3-1001", false},
      {"s-1-5-21-1-2-3-1001", false},
      {"S-1-5-18", false},
      {"S-1-5-19", false},
      {"S-1-5-20", false},
      {"S-1-", false},
      {"S-1", false},
      {"", false},
      {"S-1-0x5-21", false},
      {"S-1-5-4294967296", false},
      {"S-1-0x1000000000000-1", false},
      {"S-1-0x100000000-1", false},  // canonical form has twelve digits
      {"S-1-0x000100000000-1", true},
      {"S-1-4294967296-1", false},  // the system writes this authority in hex
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(sw::is_valid_account_sid(text), ok) << text;
  // The explicit length of 9 keeps the trailing NUL in the view; a plain C string would end before
  // it and test a different text.
  EXPECT_FALSE(sw::is_valid_account_sid(std::string_view("S-1-5-21\0", 9)));
}

// The authority switches notation at 32 bits: 0xFFFFFFFF is still written in decimal, and one more
// becomes hex padded to twelve digits. A SID without subauthorities is accepted as well.
TEST(StepwellSid, RoundTrips) {
  const std::pair<sw::Sid, const char*> cases[] = {
      {sw::Sid{1, 5, {21, 1, 2, 3, 1001}}, "S-1-5-21-1-2-3-1001"},
      {sw::Sid{1, 0xFFFFFFFFu, {}}, "S-1-4294967295"},
      {sw::Sid{1, 0x100000000u, {7}}, "S-1-0x000100000000-7"},
      {sw::Sid{1, 0xFFFFFFFFFFFFu, {0xFFFFFFFFu}}, "S-1-0xFFFFFFFFFFFF-4294967295"},
  };
  for (const auto& [sid, text] : cases) {
    EXPECT_EQ(*sw::format_sid(sid), text);
    EXPECT_EQ(sw::parse_sid(text), sid) << text;
    EXPECT_TRUE(sw::is_valid_account_sid(text)) << text;
  }
  // Formatting fails for a revision other than 1, here 2.
  EXPECT_FALSE(sw::format_sid(sw::Sid{2, 5, {}}).has_value());
}

TEST(StepwellText, CaseMappings) {
  EXPECT_TRUE(sw::equal_ignore_case("Orvalinde Launcher.exe", "ORVALINDE LAUNCHER.EXE"));
  // One code point becomes two, i and a combining dot (U+0307), so lowercasing can change a
  // string's length.
  EXPECT_EQ(sw::full_lower("\xc4\xb0X"), "i\xcc\x87x");  // full mapping of dotted capital I
  EXPECT_TRUE(sw::equal_ascii_ignore_case("DUSKLINE.exe", "duskline.EXE"));
  // These are the two cases of one letter outside ASCII, which this comparison must leave
  // distinct.
  EXPECT_FALSE(sw::equal_ascii_ignore_case("\xc3\x84", "\xc3\xa4"));
  // By byte value B (0x42) would sort before a (0x61); ignoring case reverses that.
  EXPECT_TRUE(sw::less_ignore_case("a", "B"));
  // The emoji lies beyond U+FFFF and takes a surrogate pair, so 2 + 1 = 3 units. The literal is
  // split because "a" is a hex digit and would otherwise extend the \x80 escape.
  EXPECT_EQ(sw::utf16_length("\xf0\x9f\x98\x80" "a"), 3u);
}

}  // namespace
