#pragma once
// Glob patterns for install-relative paths, compiled onto RE2 (linear-time
// matching, so patterns from outside cannot make matching blow up).
//
// Every pattern of the system is compiled with the same options:
//   - case-insensitive;
//   - literal separator: `*`, `?` and character classes never match "/"; only
//     `**` as a whole path component crosses directory levels;
//   - backslash escapes the next character;
//   - empty alternates are dropped (`{a,}.txt` matches "a.txt", not ".txt");
//   - an unclosed character class is an error.
// Syntax: `*`, `?`, `**`, `[abc]`, `[a-z]`, `[!a]` (or `[^a]`), `{a,b}`.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace patcher::matcher {

class CompiledGlob {
 public:
  // Translates and compiles `pattern`; the error text names what is wrong.
  static std::expected<CompiledGlob, std::string> compile(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }
  // The regular expression (unanchored text; matching anchors both ends).
  const std::string& regex() const { return regex_; }
  // Whether the whole of `presented_path` (already in "/" form) matches.
  bool matches(std::string_view presented_path) const;

 private:
  CompiledGlob(std::string pattern, std::string regex, std::shared_ptr<const re2::RE2> re)
      : pattern_(std::move(pattern)), regex_(std::move(regex)), re_(std::move(re)) {}

  std::string pattern_;
  std::string regex_;
  std::shared_ptr<const re2::RE2> re_;
};

// The glob's regular-expression translation, or why it is not a valid glob.
std::expected<std::string, std::string> glob_to_regex(std::string_view pattern);

}  // namespace patcher::matcher
