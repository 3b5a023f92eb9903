/*
 * Translates a glob into RE2 text in one left-to-right pass, then compiles that text for matching
 * against a whole path. glob_to_regex writes through a sink pointer that aims at the final output
 * or, inside braces, at the branch being collected. Bracket expressions go to translate_class,
 * which advances the same index past the closing bracket. Errors travel back as plain text, and
 * CompiledGlob::compile puts the offending pattern in front of them.
 */
#include "patcher/matcher/glob.hpp"

#include <re2/re2.h>

namespace patcher::matcher {

namespace {

void append_literal(std::string& out, char c) {
  // QuoteMeta handles every character RE2 treats as special, including
  // non-ASCII bytes, which it leaves alone.
  out += RE2::QuoteMeta(std::string_view(&c, 1));
}

// Parses a character class starting after '['; `i` ends after the ']'.
std::expected<void, std::string> translate_class(std::string_view p, std::size_t& i, std::string& out) {
  std::string cls = "[";
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  if (negated) cls += '^';
  bool first = true;
  bool closed = false;
  while (i < p.size()) {
    char c = p[i];
    // A ']' that comes first, also right after the negation mark, is a member and not the end. So
    // "[]a]" matches ']' or 'a', while "[]" runs to the end of the pattern and is reported as
    // unclosed.
    if (c == ']' && !first) {
      closed = true;
      ++i;
      break;
    }
    first = false;
    // These characters can carry meaning inside an RE2 class, so they are escaped to stay plain
    // members. '-' goes through unescaped below, which keeps "[a-z]" a range.
    if (c == '\\' || c == '[' || c == ']' || c == '^') {
      cls += '\\';
      cls += c;
    } else if (c == '-' ) {
      cls += '-';
    } else {
      cls += c;
    }
    ++i;
  }
  if (!closed) return std::unexpected(std::string("unclosed character class; missing ']'"));
  // A negated class must still not cross a directory level.
  if (negated) cls += '/';
  cls += ']';
  out += cls;
  return {};
}

}  // namespace

std::expected<std::string, std::string> glob_to_regex(std::string_view p) {
  std::string out;
  int brace_depth = 0;
  std::string alternate;        // regex of the current branch inside braces
  std::string group;            // completed branches of the current group
  bool group_has_branch = false;
  std::string* sink = &out;

  // Moves the collected branch into the group, with '|' only between kept branches. For "{a,}.txt"
  // the ',' stores "a", then the '}' finds an empty branch and adds nothing, so the group is just
  // "(?:a)".
  auto close_branch = [&]() {
    if (!alternate.empty()) {
      if (group_has_branch) group += '|';
      group += alternate;
      group_has_branch = true;
    }
    alternate.clear();
  };

  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    switch (c) {
      case '\\':
        if (i + 1 >= p.size()) return std::unexpected(std::string("dangling '\\'"));
        append_literal(*sink, p[i + 1]);
        i += 2;
        break;
      case '?':
        *sink += "[^/]";
        ++i;
        break;
      case '*': {
        std::size_t run = 1;
        while (i + run < p.size() && p[i + run] == '*') ++run;
        bool at_start = i == 0 || p[i - 1] == '/';
        bool at_end = i + run == p.size() || p[i + run] == '/';
        // Stars cross directory levels only as exactly two, filling a whole path component,
        // outside braces. "a**", "***" and "{**}" all fall through to the single-level form.
        if (run == 2 && at_start && at_end && brace_depth == 0) {
          bool leading = i == 0;
          bool trailing = i + run == p.size();
          if (leading && trailing) {
            *sink += ".*";
          } else if (leading) {
            *sink += "(?:.*/)?";
            ++i;  // swallow the '/' after "**"
          } else if (trailing) {
            // "a/**" matches everything below a/ (the '/' is already emitted).
            *sink += ".*";
          } else {
            *sink += "(?:.*/)?";
            ++i;
          }
        } else {
          *sink += "[^/]*";
        }
        i += run;
        break;
      }
      case '[': {
        ++i;
        auto r = translate_class(p, i, *sink);
        if (!r) return std::unexpected(r.error());
        break;
      }
      case '{':
        if (brace_depth > 0) return std::unexpected(std::string("nested alternate groups are not allowed"));
        brace_depth = 1;
        group.clear();
        alternate.clear();
        group_has_branch = false;
        sink = &alternate;
        ++i;
        break;
      case '}':
        if (brace_depth == 0) return std::unexpected(std::string("unopened alternate group; missing '{'"));
        close_branch();
        brace_depth = 0;
        sink = &out;
        // The parentheses keep '|' from splitting the rest of the pattern. A group with no kept
        // branch, such as "{}" or "{,}", becomes "(?:)" and matches empty text.
        out += "(?:" + group + ")";
        ++i;
        break;
      case ',':
        if (brace_depth > 0) {
          close_branch();
        } else {
          append_literal(*sink, c);
        }
        ++i;
        break;
      default:
        append_literal(*sink, c);
        ++i;
    }
  }
  if (brace_depth > 0) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
  return out;
}

std::expected<CompiledGlob, std::string> CompiledGlob::compile(std::string_view pattern) {
  auto regex = glob_to_regex(pattern);
  if (!regex) return std::unexpected("error parsing glob '" + std::string(pattern) + "': " + regex.error());
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(*regex, options);
  if (!re->ok()) return std::unexpected("error compiling glob '" + std::string(pattern) + "': " + re->error());
  return CompiledGlob(std::string(pattern), std::move(*regex), std::move(re));
}

bool CompiledGlob::matches(std::string_view presented_path) const { return RE2::FullMatch(presented_path, *re_); }

}  // namespace patcher::matcher
