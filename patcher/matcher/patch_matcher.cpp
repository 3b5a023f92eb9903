/*
 * Decides whether a path matches at least one glob of a list. The constructor tries to join all
 * the translated globs into one RE2 set; if that fails, the set pointer stays null and matching
 * walks the globs one by one. Each query first goes through present_path, which repairs the
 * encoding and unifies the separators, and then match_presented picks the set or the loop.
 */
#include "patcher/matcher/patch_matcher.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include "runtime/log.hpp"

namespace patcher::matcher {

namespace log = runtime::log;

namespace {
constexpr std::string_view kTarget = "patcher::matcher";

// Must stay equal to the options in CompiledGlob::compile. If they differed, the set and the
// one-by-one fallback could answer differently, for example on "A.TXT" against "*.txt".
RE2::Options glob_options() {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  return options;
}

// Appends the UTF-8 sequence starting at s[i] if valid; returns its length or 0.
std::size_t valid_utf8_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The top bits of the first byte give the length: 0xC3 starts with 110, so 2. A stray
  // continuation byte such as 0x82 fits no form and gives 0.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // Strips the length bits, then adds six bits per following byte. For C3 A9 that is 3, then 3 *
  // 64 + 0x29 = 0xE9.
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects values that a shorter sequence could hold (C0 80 decodes to 0, below the two-byte
  // minimum 0x80), values past the Unicode range, and surrogates.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}
}  // namespace

struct PatchMatcher::Combined {
  // Anchoring at both ends gives the set the same whole-path meaning as RE2::FullMatch in
  // CompiledGlob::matches.
  explicit Combined(RE2::Options options) : set(options, RE2::ANCHOR_BOTH) {}
  RE2::Set set;
};

PatchMatcher::PatchMatcher(std::vector<CompiledGlob> globs) : globs_(std::move(globs)) {
  auto combined = std::make_shared<Combined>(glob_options());
  std::string error;
  for (const auto& g : globs_) {
    // Returning here leaves combined_ null, which is what sends match_presented to the loop over
    // globs_.
    if (combined->set.Add(g.regex(), &error) < 0) {
      log::warn(kTarget, "Failed to build combined glob matcher; using fallback matchers", {log::field("error", error)});
      return;
    }
  }
  if (!combined->set.Compile()) {
    log::warn(kTarget, "Failed to build combined glob matcher; using fallback matchers",
              {log::field("error", "the combined pattern set exceeds the matcher's memory budget")});
    return;
  }
  combined_ = std::move(combined);
}

std::string PatchMatcher::present_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len = valid_utf8_length(raw, i);
    if (len == 0) {
      // Only one byte is skipped per failure, so a cut-off sequence E2 82 yields two replacement
      // characters.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (len == 1 && raw[i] == '\\') {
      out += '/';
    } else {
      out.append(raw.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool PatchMatcher::MatchGlobPattern(const std::filesystem::path& path) const {
  return MatchGlobPattern(std::string_view(path.native()));
}

bool PatchMatcher::MatchGlobPattern(std::string_view path) const {
  log::Span span(log::Level::Info, kTarget, "PatchMatcher::MatchGlobPattern");
  std::string presented = present_path(path);
  log::Span match(log::Level::Info, kTarget, "Match file",
                  {log::field("category", ""), log::field("path", ""), log::field("base_path", "")});
  return match_presented(presented);
}

bool PatchMatcher::match_presented(const std::string& presented) const {
  if (globs_.empty()) return false;
  if (combined_) return combined_->set.Match(presented, nullptr);
  for (const auto& g : globs_) {
    if (g.matches(presented)) return true;
  }
  return false;
}

// The result can be shorter than the input, so positions in it need not line up with the caller's
// patterns. If nothing compiles, a PatchMatcher built from it matches no path.
std::vector<CompiledGlob> compile_patterns_lenient(const std::vector<std::string>& patterns, std::string_view target) {
  std::vector<CompiledGlob> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    auto g = CompiledGlob::compile(p);
    if (!g) {
      log::warn(target, "Failed to compile glob pattern", {log::field("pattern", p), log::field("error", g.error())});
      continue;
    }
    out.push_back(std::move(*g));
  }
  return out;
}

}  // namespace patcher::matcher
