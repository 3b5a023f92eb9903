#pragma once
// Removal candidates: installed paths with no place in the target selection
// are kept (protected, or excluded by the user's patterns) or removed; the
// parent directories a removal empties are removed after their contents.
// One builder per run of the existing-file search; it writes the plan's
// remove plans, directory table and removal totals.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/matcher/patch_matcher.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/planner/generation.hpp"
#include "patcher/patch/planner/plan.hpp"

namespace patcher::patch::planner {

namespace removal_paths {
// The text before the last "/" (or, with no "/", before the last "\");
// none when there is no separator or it is the first byte.
std::optional<std::string_view> parent(std::string_view path);
std::string_view last_component(std::string_view path);
}  // namespace removal_paths

class RemovalBuilder {
 public:
  // Fails when an unknown-exclude pattern does not compile.
  static PatcherResult<RemovalBuilder> create(Generation& gen, PatchPlan& plan);
  RemovalBuilder(RemovalBuilder&&) = default;
  RemovalBuilder(const RemovalBuilder&) = delete;
  RemovalBuilder& operator=(const RemovalBuilder&) = delete;

  // A row whose path id has no manifest entry.
  void unknown_row(const database::FileRow& row);
  // A row that must go unless its path id is kept (unknown, or replaced).
  void remove_row(const database::FileRow& row);
  // Orders the removals by path text into the plan.
  PatcherResult<void> finish();

 private:
  struct DirectoryAnswer {
    std::uint64_t path_id = 0;
    bool removed = false;
    std::int32_t index = -1;
  };

  RemovalBuilder(Generation& gen, PatchPlan& plan, std::optional<matcher::PatchMatcher> matcher);
  bool is_kept_directory(std::uint64_t id) const;
  DirectoryAnswer register_parent_directories(std::string_view path);

  Generation* gen_;
  PatchPlan* plan_;
  std::optional<matcher::PatchMatcher> matcher_;
  IdMap<DirectoryAnswer> directory_indices_;
  std::vector<RemovePlan> made_;  // in the order they were decided
  std::vector<RemovedPathEntry> removed_;
};

}  // namespace patcher::patch::planner
