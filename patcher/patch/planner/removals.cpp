/*
 * Decides which installed paths are removed and writes those removals, with the directories they
 * may empty, into the plan. unknown_row either protects a row and its ancestors or passes it to
 * remove_row, which records the file after registering its parent directories. Decisions collect
 * in two parallel lists, made_ for the plan records and removed_ for their paths, tied together by
 * index. finish has to come last: it sorts by path, fills the plan's table and moves the path list
 * into the generation.
 */
#include "patcher/patch/planner/removals.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::planner {

namespace log = runtime::log;

namespace removal_paths {

namespace {
// A backslash counts only when the path has no slash at all: "a/b\c" splits after "a", not after
// "b".
std::size_t separator(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash != std::string_view::npos ? slash : path.rfind('\\');
}
}  // namespace

// Applied repeatedly, "a/b/c" gives "a/b", then "a", then nothing, which is what ends the walks up
// the tree below. The result is a view into the caller's text and lives no longer than that text.
std::optional<std::string_view> parent(std::string_view path) {
  const std::size_t at = separator(path);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return path.substr(0, at);
}

std::string_view last_component(std::string_view path) {
  const std::size_t at = separator(path);
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace removal_paths

PatcherResult<RemovalBuilder> RemovalBuilder::create(Generation& gen, PatchPlan& plan) {
  std::optional<matcher::PatchMatcher> matcher;
  if (!gen.config.unknown_exclude_patterns.empty()) {
    auto globs = matcher::compile_patterns_lenient(gen.config.unknown_exclude_patterns, "patcher::matcher");
    // A differing count means some pattern did not become a glob. Going on with the rest could
    // remove files the user asked to exclude, so this is an error.
    if (globs.size() != gen.config.unknown_exclude_patterns.size() || globs.empty()) {
      return std::unexpected(PatcherError::invalid_state("Error creating unknown exclude pattern matcher"));
    }
    matcher.emplace(std::move(globs));
  }
  return RemovalBuilder(gen, plan, std::move(matcher));
}

RemovalBuilder::RemovalBuilder(Generation& gen, PatchPlan& plan, std::optional<matcher::PatchMatcher> matcher)
    : gen_(&gen), plan_(&plan), matcher_(std::move(matcher)), directory_indices_(gen.keys.map<DirectoryAnswer>()) {}

bool RemovalBuilder::is_kept_directory(std::uint64_t id) const {
  return gen_->target_directory_ids.contains(id) || gen_->kept_path_ids.contains(id);
}

// A row that matches an exclude pattern is kept together with its ancestors, since a directory
// that holds a kept file must stay. Without a matcher, or without a match, the row goes on to
// remove_row.
void RemovalBuilder::unknown_row(const database::FileRow& row) {
  if (matcher_ && matcher_->MatchGlobPattern(std::string_view(row.path))) {
    std::uint64_t id = to_unsigned(row.path_id);
    std::optional<std::string_view> text = std::string_view(row.path);
    // The row itself, then its ancestors up to the first one already kept.
    for (bool first = true; text; first = false) {
      if (!first) id = path_id(*text);
      // After "a/b/x" has added itself, "a/b" and "a", a matching "a/b/y" adds only itself and
      // stops at "a/b".
      if (!gen_->kept_path_ids.insert(id).second) break;
      text = removal_paths::parent(*text);
    }
    return;
  }
  remove_row(row);
}

void RemovalBuilder::remove_row(const database::FileRow& row) {
  const std::uint64_t p = to_unsigned(row.path_id);
  if (gen_->kept_path_ids.contains(p)) return;
  // A recorded path that would lead outside the install root is never
  // handed to the remove phase, whatever the database holds.
  if (!is_contained_relative_path(row.path)) {
    log::warn("patcher::patch::planner", "Refusing to remove a recorded path outside the install root",
              {log::field("path", manifest_paths::quote_for_message(row.path)), log::field("path_id", format_id(p))});
    return;
  }
  // Stays 0 when the file has no parent or its parent is kept, as then no directory removal waits
  // for this file.
  std::uint64_t link = 0;
  if (auto parent = removal_paths::parent(row.path)) {
    const std::uint64_t q = path_id(*parent);
    if (!is_kept_directory(q)) {
      register_parent_directories(row.path);
      link = q;
    }
  }
  plan_->removed_file_bytes += static_cast<std::uint64_t>(row.size);
  plan_->removed_file_count += 1;
  // The index is the position the next line fills, so the two pushes must stay in this order and
  // come after the parents are registered, which may add records of their own.
  removed_.push_back(RemovedPathEntry{row.path, p, made_.size()});
  made_.push_back(RemovePlan{p, 0, 0, link});
}

// Returns the answer for the directory that holds path, registering it and its ancestors on first
// sight. For "a/b/x", "a" gets index 0 with parent -1 and "b" index 1 with parent 0. Kept
// directories enter the table too, because children refer to them by index, but they get no
// removal.
RemovalBuilder::DirectoryAnswer RemovalBuilder::register_parent_directories(std::string_view path) {
  auto parent = removal_paths::parent(path);
  if (!parent) return DirectoryAnswer{};
  const std::uint64_t m = path_id(*parent);
  if (auto known = directory_indices_.find(m); known != directory_indices_.end()) return known->second;
  // Must run before the table size is read: it may append the ancestors, and k has to be the slot
  // this directory really gets.
  const DirectoryAnswer up = register_parent_directories(*parent);
  const auto k = static_cast<std::int32_t>(plan_->directories.size());
  plan_->directories.push_back(PlanDirectory{std::string(removal_paths::last_component(*parent)), up.index});
  DirectoryAnswer answer{m, !is_kept_directory(m), k};
  directory_indices_[m] = answer;
  if (answer.removed) {
    plan_->removed_directory_count += 1;
    removed_.push_back(RemovedPathEntry{std::string(*parent), m, made_.size()});
    // The target here is the directory index k, not a path id. The link names the next directory
    // up only if that one is removed as well.
    made_.push_back(RemovePlan{static_cast<std::uint64_t>(k), 0, 0, up.removed ? up.path_id : 0});
  }
  return answer;
}

PatcherResult<void> RemovalBuilder::finish() {
  // Paths sort by bytes, so a directory comes before its contents; the order of work comes from
  // the parent links, not from table position. Equal paths fall back to the id to keep the result
  // fixed.
  std::sort(removed_.begin(), removed_.end(), [](const RemovedPathEntry& a, const RemovedPathEntry& b) {
    if (const int c = a.path.compare(b.path); c != 0) return c < 0;
    return a.path_id < b.path_id;
  });
  plan_->remove_plans.reserve(made_.size());
  for (RemovedPathEntry& entry : removed_) {
    if (entry.index >= made_.size()) {
      return std::unexpected(PatcherError::invalid_state(
          fmt::format("file_index out of bounds for label {}: {} (len={})", entry.path, entry.index, made_.size())));
    }
    plan_->remove_plans.push_back(made_[entry.index]);
    // Switches the index from the position in made_ to the position in the sorted plan, which is
    // what readers of removed_paths get.
    entry.index = plan_->remove_plans.size() - 1;
  }
  gen_->removed_paths = std::move(removed_);
  return {};
}

}  // namespace patcher::patch::planner
