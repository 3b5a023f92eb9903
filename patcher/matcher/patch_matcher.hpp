#pragma once
// PatchMatcher: does an install-relative path match any of a list of globs?
// Built once per use (a planning run, a verification, a validation) and
// read-only afterwards, so it may be shared between threads.
//
// The normal case tests every pattern in one pass through a combined RE2 set;
// if that set cannot be built, the per-pattern matchers are tried in order.
// Both ways give the same answer.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/matcher/glob.hpp"

namespace re2 {
class RE2;
}

namespace patcher::matcher {

class PatchMatcher {
 public:
  // Never fails; a combined set that cannot be built is logged and skipped.
  explicit PatchMatcher(std::vector<CompiledGlob> globs);

  bool MatchGlobPattern(const std::filesystem::path& path) const;
  bool MatchGlobPattern(std::string_view path) const;
  bool MatchGlobPattern(const std::string& path) const { return MatchGlobPattern(std::string_view(path)); }
  bool MatchGlobPattern(const char* path) const { return MatchGlobPattern(std::string_view(path)); }

  bool has_combined_matcher() const { return combined_ != nullptr; }
  std::size_t size() const { return globs_.size(); }

  // Paths are matched as UTF-8 (invalid sequences become U+FFFD) with every
  // backslash turned into "/"; nothing else is normalised.
  static std::string present_path(std::string_view raw);

 private:
  struct Combined;

  bool match_presented(const std::string& presented) const;

  std::string label_;  // never read by matching; kept empty
  std::vector<CompiledGlob> globs_;
  std::shared_ptr<const Combined> combined_;
};

// Compiles the caller's patterns, logging "Failed to compile glob pattern"
// (with the pattern and the error) for each that does not compile and
// carrying on without it. `target` is the caller's module path.
std::vector<CompiledGlob> compile_patterns_lenient(const std::vector<std::string>& patterns, std::string_view target);

}  // namespace patcher::matcher
