/*
 * Checks the text helpers for paths: UTF-8 encoding, splitting into components, the comparison
 * form, containment, equality, joining and lower-casing. Inputs are plain strings and nothing is
 * created on disk. Unlike the keys of the path grammar, the Windows comparison here trims
 * surrounding blanks and folds letters beyond ASCII. The Posix flavour keeps case and treats a
 * backslash as part of a name.
 */
#include "platform/paths/path_text.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

namespace pt = platform::paths;
using pt::Flavour;

// Each encoded length at both ends of its range.
TEST(PathText, AppendsUtf8OfEveryLength) {
  // The zero code point needs the counted constructor, because a "\0" literal would be read as an
  // empty string.
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', std::string(1, '\0')}, {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},            {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, expected] : cases) {
    // Starting from "x" shows that the bytes are appended and earlier content is kept.
    std::string out = "x";
    pt::append_utf8(out, cp);
    EXPECT_EQ(out, "x" + expected) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(PathText, WindowsComponentsAndComparisonForm) {
  EXPECT_EQ(pt::path_components(Flavour::Windows, " C:\\Games\\.\\X\\ "), (std::vector<std::string>{"games", "x"}));
  EXPECT_TRUE(pt::path_components(Flavour::Windows, "C:\\").empty());
  // The server and share count as components, whereas a drive letter does not: "C:\" yields an
  // empty list.
  EXPECT_EQ(pt::path_components(Flavour::Windows, "\\\\server\\share\\g"),
            (std::vector<std::string>{"server", "share", "g"}));
  // Blanks around a single component are trimmed too, so " b " becomes "b".
  EXPECT_EQ(pt::path_components(Flavour::Windows, "D:/A/ b /Ä"), (std::vector<std::string>{"a", "b", "ä"}));
  EXPECT_EQ(pt::normalize_for_compare(Flavour::Windows, " C:/Games/ÉTÉ\\\\ "), "c:\\games\\été");
  EXPECT_EQ(pt::normalize_for_compare(Flavour::Windows, "C:\\\\"), "c:\\");
  // Text made of separators alone shrinks to one separator and not to an empty string.
  EXPECT_EQ(pt::normalize_for_compare(Flavour::Windows, "\\\\"), "\\");
}

TEST(PathText, PosixKeepsCaseAndOnlySlashSeparates) {
  EXPECT_EQ(pt::path_components(Flavour::Posix, "/Games/./a\\b/"), (std::vector<std::string>{"Games", "a\\b"}));
  EXPECT_EQ(pt::normalize_for_compare(Flavour::Posix, " /Games/X// "), "/Games/X");
  EXPECT_EQ(pt::normalize_for_compare(Flavour::Posix, "///"), "/");
  EXPECT_FALSE(pt::is_within_directory(Flavour::Posix, "/games/x", "/Games"));
  EXPECT_TRUE(pt::is_within_directory(Flavour::Posix, "/games/x", "/games/"));
  EXPECT_TRUE(pt::is_within_directory(Flavour::Posix, "/anything", "/"));
}

// One row for the absolute check; `text` is also printed when a row fails.
struct AbsoluteCase {
  Flavour flavour;
  const char* text;
  bool absolute;
};

TEST(PathText, AbsoluteInEachFlavour) {
  for (const auto& c : {AbsoluteCase{Flavour::Windows, "C:\\x", true}, AbsoluteCase{Flavour::Windows, "c:/x", true},
                        AbsoluteCase{Flavour::Windows, "\\\\server\\share", true},
                        AbsoluteCase{Flavour::Windows, "\\\\?\\C:\\x", true},
                        AbsoluteCase{Flavour::Windows, "\\\\.\\pipe", true},
                        AbsoluteCase{Flavour::Windows, "\\games", false}, AbsoluteCase{Flavour::Windows, "C:games", false},
                        AbsoluteCase{Flavour::Windows, "games", false}, AbsoluteCase{Flavour::Posix, "/x", true},
                        AbsoluteCase{Flavour::Posix, "x/y", false}, AbsoluteCase{Flavour::Posix, "C:\\x", false}}) {
    EXPECT_EQ(pt::is_absolute(c.flavour, c.text), c.absolute) << c.text;
  }
}

TEST(PathText, InsideAndSameFolder) {
  EXPECT_TRUE(pt::is_within_directory(Flavour::Windows, "c:/l/Resources", "C:\\L"));
  EXPECT_FALSE(pt::is_within_directory(Flavour::Windows, "C:\\Lx", "C:\\L"));
  EXPECT_TRUE(pt::is_within_directory(Flavour::Windows, "C:\\x", "C:\\"));
  // A relative or blank directory contains nothing, even when its name occurs in the path.
  EXPECT_FALSE(pt::is_within_directory(Flavour::Windows, "C:\\L\\x", "L"));
  EXPECT_FALSE(pt::is_within_directory(Flavour::Windows, "C:\\L\\x", "  "));
  EXPECT_TRUE(pt::same_directory(Flavour::Windows, "C:\\L\\", "c:/l"));
  EXPECT_FALSE(pt::same_directory(Flavour::Windows, "C:\\L\\x", "C:\\L"));
}

TEST(PathText, ExactSamePath) {
  // The exact comparison forgives only the case of the drive letter and the kind of separator;
  // "temp" and "Temp" differ on Windows as well.
  EXPECT_TRUE(pt::same_path_exact(Flavour::Windows, "c:\\Temp\\a/result.txt", "C:/Temp/a\\result.txt"));
  EXPECT_FALSE(pt::same_path_exact(Flavour::Windows, "C:\\temp\\a", "C:\\Temp\\a"));
  EXPECT_FALSE(pt::same_path_exact(Flavour::Windows, "D:\\Temp", "C:\\Temp"));
  EXPECT_TRUE(pt::same_path_exact(Flavour::Posix, "/tmp//a/", "/tmp/a"));
  EXPECT_FALSE(pt::same_path_exact(Flavour::Posix, "/tmp/A", "/tmp/a"));
  // Two relative paths are not the same even when their text is identical, since the text alone
  // does not say where they start.
  EXPECT_FALSE(pt::same_path_exact(Flavour::Posix, "tmp/a", "tmp/a"));
}

TEST(PathText, JoinAndLowerCase) {
  // `join` adds a separator only where the base lacks one, drops a leading one from the second
  // part, and adds none after an empty base.
  EXPECT_EQ(pt::join(Flavour::Windows, "C:\\", "x"), "C:\\x");
  EXPECT_EQ(pt::join(Flavour::Windows, "C:\\a", "x"), "C:\\a\\x");
  EXPECT_EQ(pt::join(Flavour::Posix, "/a/", "/x"), "/a/x");
  EXPECT_EQ(pt::join(Flavour::Posix, "", "x"), "x");
  // The mapping goes letter by letter: a sigma at the end of a word becomes "σ" like any other,
  // and an invalid byte passes through.
  EXPECT_EQ(pt::lower_case("ÀÉÎ ΣΑΣ Ж \xFF"), "àéî σασ ж \xFF");
}

}  // namespace
