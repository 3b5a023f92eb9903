/*
 * Exercises glob compilation and path matching by two routes that must agree: one compiled glob
 * asked directly, and a matcher built over a whole set. The single glob expects a path already
 * passed through present_path, while the set matcher is given the raw path. Hand-written tables
 * fix the syntax and the rejected patterns, and a seeded generator then compares both routes on
 * random patterns and paths. Other tests cover empty and large sets, invalid UTF-8 and a pattern
 * that is costly to backtrack.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "patcher/matcher/patch_matcher.hpp"
#include "runtime/log.hpp"

namespace patcher::matcher {
namespace {

// Builds a matcher from patterns expected to compile. A bad one is recorded as a test failure and
// left out, so the returned matcher may hold fewer globs than the caller passed.
PatchMatcher make(const std::vector<std::string>& patterns) {
  std::vector<CompiledGlob> globs;
  for (const auto& p : patterns) {
    auto g = CompiledGlob::compile(p);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // glob that compiled.
    EXPECT_TRUE(g.has_value()) << p << ": " << g.error();
    if (g) globs.push_back(std::move(*g));
  }
  return PatchMatcher(std::move(globs));
}

TEST(GlobMatcher, CasesAgreeForCombinedAndSingleMatchers) {
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.log", "logs/a.log", false},
      {"*.log", "a.log", true},
      {"**/*.log", "logs/a.log", true},
      {"**/*.log", "a.log", true},
      {"**/*.log", "LOGS/A.LOG", true},
      {"**/*.log", "x/y/z.log", true},
      {"Data/Paks/*.pak", "Data\\Paks\\a.pak", true},
      {"Data/Paks/*.pak", "Data/Paks/sub/a.pak", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"{a,}.txt", "a.txt", true},
      {"{a,}.txt", ".txt", false},
      {"{a,b}/c", "b/c", true},
      {"file?.bin", "file1.bin", true},
      {"file?.bin", "file/.bin", false},
      {"[ab]x", "Bx", true},
      {"[!a]x", "bx", true},
      {"[!a]x", "ax", false},
      {"[!a]x", "/x", false},
      {"[a-c]", "b", true},
      {"a/**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"**", "any/thing", true},
      {"./a", "a", false},
      {"(x)+", "(x)+", true},
      {"(x)+", "xx", false},
  };
  for (const auto& c : cases) {
    auto g = CompiledGlob::compile(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.pattern;
    EXPECT_EQ(g->matches(PatchMatcher::present_path(c.path)), c.matches) << c.pattern << " vs " << c.path;
    auto m = make({c.pattern});
    EXPECT_TRUE(m.has_combined_matcher());
    EXPECT_EQ(m.MatchGlobPattern(std::string_view(c.path)), c.matches) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobMatcher, BadPatternsFailToCompile) {
  // In order: an unclosed class, an unclosed brace, a closing brace without an opening one, nested
  // braces, and a trailing backslash with nothing to escape.
  for (std::string p : {"[abc", "{a,b", "a}", "{a,{b}}", "abc\\"}) {
    EXPECT_FALSE(CompiledGlob::compile(p).has_value()) << p;
  }
}

TEST(GlobMatcher, LenientCompileLogsAndKeepsTheRest) {
  runtime::log::CaptureScope capture;
  // The bad pattern costs only itself: one log event carries its text in the "pattern" field, and
  // "*.txt" still works in the matcher below.
  auto globs = compile_patterns_lenient({"[oops", "*.txt"}, "patcher::patch::planner");
  ASSERT_EQ(globs.size(), 1u);
  auto events = capture.sink().find("Failed to compile glob pattern");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_value("pattern"), "[oops");
  PatchMatcher m(std::move(globs));
  EXPECT_TRUE(m.MatchGlobPattern(std::string_view("a.txt")));
}

TEST(GlobMatcher, NoPatternsMatchNothing) {
  // An empty set has to reject the empty path as well, so having no patterns never turns into
  // matching everything.
  PatchMatcher m({});
  EXPECT_FALSE(m.MatchGlobPattern(std::string_view("")));
  EXPECT_FALSE(m.MatchGlobPattern(std::string_view("a")));
}

TEST(GlobMatcher, ManyPatternsInOneSet) {
  std::vector<std::string> patterns;
  // Gives dir0 to dir199, so dir200 is the first name outside the set. It must not match through
  // dir20 either, because that pattern needs a "/" straight after the number.
  for (int i = 0; i < 200; ++i) patterns.push_back("dir" + std::to_string(i) + "/**/*.dat");
  auto m = make(patterns);
  EXPECT_TRUE(m.has_combined_matcher());
  EXPECT_TRUE(m.MatchGlobPattern(std::string_view("DIR137/x/y.dat")));
  EXPECT_FALSE(m.MatchGlobPattern(std::string_view("dir200/y.dat")));
}

TEST(GlobMatcher, InvalidUtf8IsReplacedNotRejected) {
  // The literal is split after \xff because "b" is a hex digit and would otherwise be read as part
  // of the escape. The lone byte becomes U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(PatchMatcher::present_path("a\xff" "b\\c"), "a\xEF\xBF\xBD" "b/c");
  // The single "?" has to cover the whole three-byte replacement character, so matching counts
  // characters, not bytes.
  auto m = make({"a?b/c"});
  EXPECT_TRUE(m.MatchGlobPattern(std::string_view("a\xff" "b\\c")));
}

TEST(GlobMatcher, PathologicalPatternStaysLinear) {
  // Backtracking engines take exponential time here; RE2 does not.
  auto m = make({"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"});
  EXPECT_FALSE(m.MatchGlobPattern(std::string(5000, 'a')));
}

}  // namespace
}  // namespace patcher::matcher

namespace patcher::matcher {
namespace {

TEST(GlobMatcher, CombinedSetAgreesWithOneByOneOnGeneratedPaths) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(1234);
  const std::vector<std::string> parts = {"Data", "paks", "a", "B", "x.log", "y.TXT", "z.pak", "Movies", "1", "."};
  const std::vector<std::string> pieces = {"*", "?", "**", "[ab]", "[!x]", "{a,b,}", "data", "*.log", "*.pak", "x*"};
  // Bare "**" is left out of the final position: a pattern of that one piece matches any path, and
  // the upper bound at the end would then fail.
  const std::vector<std::string> last_pieces = {"*.log", "*.pak", "x*", "data", "[ab]", "{a,b,}", "y.txt", "?"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::string> patterns;
  std::vector<CompiledGlob> globs;
  while (patterns.size() < 50) {
    std::string p;
    int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) p += (i ? "/" : "") + pick(i + 1 == n ? last_pieces : pieces);
    auto g = CompiledGlob::compile(p);
    // Combinations that do not compile are drawn again, so the set always reaches 50 patterns;
    // duplicates may occur.
    if (!g) continue;
    patterns.push_back(p);
    globs.push_back(std::move(*g));
  }
  std::vector<CompiledGlob> copies;
  // The set takes its globs by move, so they are compiled a second time and the first ones stay
  // usable for the one-by-one answer. The result is dereferenced unchecked because each pattern
  // has already compiled once.
  for (const auto& p : patterns) copies.push_back(*CompiledGlob::compile(p));
  PatchMatcher combined(std::move(copies));
  ASSERT_TRUE(combined.has_combined_matcher());
  int matched = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string path;
    int n = 1 + static_cast<int>(rng() % 4);
    // Separators are "/" or a backslash at random, so the raw path and its presented form often
    // differ.
    for (int k = 0; k < n; ++k) path += (k ? (rng() % 2 ? "/" : "\\") : "") + pick(parts);
    std::string presented = PatchMatcher::present_path(path);
    bool one_by_one = std::any_of(globs.begin(), globs.end(), [&](const CompiledGlob& g) { return g.matches(presented); });
    ASSERT_EQ(combined.MatchGlobPattern(path), one_by_one) << path;
    matched += one_by_one;
  }
  EXPECT_GT(matched, 100);  // the generator must exercise both answers
  EXPECT_LT(matched, 9900);
}

}  // namespace
}  // namespace patcher::matcher
