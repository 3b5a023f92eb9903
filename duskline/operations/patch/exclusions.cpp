/*
 * Builds the patcher's exclusion lists in place. The three public functions send their texts
 * through add_unless_present, which appends at the end and leaves earlier entries untouched, so
 * they can run in any order on one list and only the order of the entries changes.
 */
#include "duskline/operations/patch/exclusions.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "duskline/install_metadata/install_metadata.hpp"

namespace duskline::operations::patch {

namespace {

constexpr std::array<std::string_view, 11> kDefaultDeletionExceptions = {
    "Screenshots", "Logs",  "Errors",     "Cache",    "Orvalinde/Saved",     "DED_Uvodud/Saved",
    "Fonts",       "Data/Fonts", "Launcher", "Orvalinde Launcher", "Sound",
};
constexpr std::array<std::string_view, 5> kDefaultFilePatterns = {"*.log", "*.ini", "*.txt", "*.md", "*.pdf"};

// Matches the whole text in its exact case, so "logs" would be added beside "Logs". An entry
// already present keeps its own numeric attributes.
void add_unless_present(std::vector<ExclusionPattern>& patterns, std::string text) {
  const bool present =
      std::any_of(patterns.begin(), patterns.end(), [&](const ExclusionPattern& p) { return p.pattern == text; });
  if (!present) patterns.push_back({std::move(text), 0, 0});
}

}  // namespace

void ensure_default_deletion_exceptions(std::vector<ExclusionPattern>& patterns) {
  add_unless_present(patterns, std::string(install_metadata::kMarkerFileName));
  for (auto folder : kDefaultDeletionExceptions) {
    add_unless_present(patterns, std::string(folder));
    add_unless_present(patterns, std::string(folder) + "/**");
  }
}

void ensure_default_file_exceptions(std::vector<ExclusionPattern>& patterns) {
  for (auto pattern : kDefaultFilePatterns) add_unless_present(patterns, std::string(pattern));
}

void merge_deletion_exceptions(const std::vector<std::string>& exceptions, std::vector<ExclusionPattern>& patterns) {
  for (const auto& exception : exceptions) {
    std::string text = exception;
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto first = text.find_first_not_of('/');
    // Empty or nothing but separators. Skipping also keeps npos out of substr, which would throw.
    if (first == std::string::npos) continue;
    // For "\Saved\Mods\" the text is now "/Saved/Mods/": first is 1, the last kept index is 10,
    // and the length 10 - 1 + 1 = 10 gives "Saved/Mods".
    text = text.substr(first, text.find_last_not_of('/') - first + 1);
    const bool glob = text.find_first_of("*?[") != std::string::npos;
    add_unless_present(patterns, text);
    if (!glob) add_unless_present(patterns, text + "/**");
  }
}

}  // namespace duskline::operations::patch
