/*
 * Runs the path grammar on literal strings in both flavours, Windows and Posix, with the flavour
 * passed in on every call. A parsed path is checked as a prefix, an absolute flag and a list of
 * names, and the later tests check what is built on such splits: comparison keys, containment,
 * ancestor lists and folded names. The rows fix two rules that callers depend on: ".." is reported
 * and never resolved, and case folding in keys and names touches ASCII letters only.
 */
#include "platform/paths/path_grammar.hpp"

#include <gtest/gtest.h>

namespace {

namespace pp = platform::paths;
using pp::Flavour;
using pp::PrefixKind;

// One row of the parsing table. `prefix_text` is the prefix exactly as typed, so "c:" and
// "//server/share" keep their case and slashes. `names` leaves out "." and ".."; a ".." shows up
// in `parent` instead, so "C:\Games\..\Windows" gives Games, Windows and parent = true.
struct ParseCase {
  Flavour flavour;
  const char* text;
  std::optional<PrefixKind> prefix;
  const char* prefix_text;
  bool absolute;
  std::vector<std::string_view> names;
  bool parent = false;
};

TEST(PathGrammar, SplitsPrefixRootAndNames) {
  const std::vector<ParseCase> cases{
      {Flavour::Windows, "C:\\Games\\X", PrefixKind::Disk, "C:", true, {"Games", "X"}},
      {Flavour::Windows, "c:/Games//X/", PrefixKind::Disk, "c:", true, {"Games", "X"}},
      {Flavour::Windows, "C:", PrefixKind::Disk, "C:", false, {}},
      {Flavour::Windows, "C:Games", PrefixKind::Disk, "C:", false, {"Games"}},
      {Flavour::Windows, "\\Games", std::nullopt, "", false, {"Games"}},
      {Flavour::Windows, "Games", std::nullopt, "", false, {"Games"}},
      {Flavour::Windows, "\\\\server\\share\\Games", PrefixKind::Unc, "\\\\server\\share", true, {"Games"}},
      {Flavour::Windows, "//server/share", PrefixKind::Unc, "//server/share", true, {}},
      // A server without a share is no prefix at all.
      {Flavour::Windows, "\\\\server", std::nullopt, "", false, {"server"}},
      {Flavour::Windows, "\\\\?\\C:\\Games\\.\\x", PrefixKind::VerbatimDisk, "\\\\?\\C:", true, {"Games", "x"}},
      // Inside a verbatim path "/" is part of a name.
      {Flavour::Windows, "\\\\?\\C:\\a/b", PrefixKind::VerbatimDisk, "\\\\?\\C:", true, {"a/b"}},
      {Flavour::Windows, "\\\\?\\UNC\\srv\\sh\\g", PrefixKind::VerbatimUnc, "\\\\?\\UNC\\srv\\sh", true, {"g"}},
      {Flavour::Windows, "\\\\?\\Volume{x}\\g", PrefixKind::Verbatim, "\\\\?\\Volume{x}", true, {"g"}},
      {Flavour::Windows, "\\\\.\\COM1", PrefixKind::Device, "\\\\.\\COM1", true, {}},
      {Flavour::Windows, "C:\\Games\\..\\Windows", PrefixKind::Disk, "C:", true, {"Games", "Windows"}, true},
      {Flavour::Posix, "/games/./x/", std::nullopt, "", true, {"games", "x"}},
      {Flavour::Posix, "games/x", std::nullopt, "", false, {"games", "x"}},
      {Flavour::Posix, "C:\\x", std::nullopt, "", false, {"C:\\x"}},
      {Flavour::Posix, "/a/../b", std::nullopt, "", true, {"a", "b"}, true},
  };
  for (const auto& c : cases) {
    const auto p = pp::parse_path(c.flavour, c.text);
    EXPECT_EQ(p.prefix_kind, c.prefix) << c.text;
    EXPECT_EQ(p.prefix, c.prefix_text) << c.text;
    // A Windows path is absolute only with both a prefix and a root: "C:Games" lacks the root and
    // "\Games" lacks the prefix, so both rows expect false.
    EXPECT_EQ(p.is_absolute(), c.absolute) << c.text;
    EXPECT_EQ(pp::name_components(p), c.names) << c.text;
    EXPECT_EQ(p.has_parent_component(), c.parent) << c.text;
  }
}

// A key exists only for an absolute path without "..", and everything else gives nullopt. Windows
// keys use backslashes and lower-case ASCII, so "Ä" stays as it is, while Posix keys keep their
// case. Trailing separators go, except the one that is the root itself.
TEST(PathGrammar, LocationKeys) {
  const std::vector<std::tuple<Flavour, const char*, std::optional<std::string>>> cases{
      {Flavour::Windows, "C:/Users/Bob/Desktop/", "c:\\users\\bob\\desktop"},
      {Flavour::Windows, "C:\\", "c:\\"},
      {Flavour::Windows, "C:\\\\", "c:\\"},
      {Flavour::Windows, "\\\\Srv\\Share\\Ä", "\\\\srv\\share\\Ä"},
      {Flavour::Windows, "\\Users\\Bob", std::nullopt},
      {Flavour::Windows, "C:\\a\\..\\b", std::nullopt},
      {Flavour::Posix, "/home/Bob/Documents/", "/home/Bob/Documents"},
      {Flavour::Posix, "/", "/"},
      {Flavour::Posix, "home/bob", std::nullopt},
  };
  for (const auto& [flavour, text, key] : cases) EXPECT_EQ(pp::location_key(flavour, text), key) << text;
  EXPECT_TRUE(pp::key_within(Flavour::Windows, "c:\\users\\bob\\documents\\x", "c:\\users\\bob\\documents"));
  // A root key already ends in its separator, so the containment check must not demand a second
  // one after it.
  EXPECT_TRUE(pp::key_within(Flavour::Windows, "c:\\users", "c:\\"));
  // A shared run of characters is not enough: "documents2" starts with "documents" but the match
  // stops in the middle of a name.
  EXPECT_FALSE(pp::key_within(Flavour::Windows, "c:\\users\\bob\\documents2", "c:\\users\\bob\\documents"));
  EXPECT_TRUE(pp::key_within(Flavour::Posix, "/x/y", "/"));
  EXPECT_FALSE(pp::key_within(Flavour::Posix, "/xy", "/x"));
}

TEST(PathGrammar, AncestorsEndAtTheRoot) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pp::self_and_ancestors(Flavour::Windows, "C:\\L\\resources\\g"),
            (V{"C:\\L\\resources\\g", "C:\\L\\resources", "C:\\L", "C:\\"}));
  // The first entry is the input untouched, trailing slash included; the parents are cut from it
  // and keep its slashes, down to "D:/".
  EXPECT_EQ(pp::self_and_ancestors(Flavour::Windows, "D:/a/b/"), (V{"D:/a/b/", "D:/a", "D:/"}));
  // The share is the root of a UNC path, so the list stops there and the server alone is no
  // ancestor.
  EXPECT_EQ(pp::self_and_ancestors(Flavour::Windows, "\\\\s\\sh\\g"), (V{"\\\\s\\sh\\g", "\\\\s\\sh\\"}));
  EXPECT_EQ(pp::self_and_ancestors(Flavour::Windows, "C:\\"), (V{"C:\\"}));
  EXPECT_EQ(pp::self_and_ancestors(Flavour::Posix, "/tmp/x"), (V{"/tmp/x", "/tmp", "/"}));
}

TEST(PathGrammar, FoldsCaseOnlyInTheWindowsForm) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pp::folded_name_components(Flavour::Windows, "C:\\Program Files\\ÄB"), (V{"program files", "Äb"}));
  EXPECT_EQ(pp::folded_name_components(Flavour::Posix, "/Opt/X"), (V{"Opt", "X"}));
}

TEST(PathText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(pp::trim_unicode("\u3000\u00a0 C:\\Games \t\u2029"), "C:\\Games");
  EXPECT_EQ(pp::trim_unicode(" \u2000 "), "");
  // A byte that is not valid UTF-8 counts as text, so trimming stops at it on both sides and the
  // spaces within stay.
  EXPECT_EQ(pp::trim_unicode("\xff x \xff"), "\xff x \xff");
  EXPECT_EQ(pp::trim_unicode("é "), "é");
}

}  // namespace
