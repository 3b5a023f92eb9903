#include "patcher/patch/verifier/file_system_scan.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/verifier/directory_reader.hpp"
#include "patcher/patch/verifier/path_case.hpp"
#include "patcher/patch/verifier/log_target.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace patcher::patch::verifier {
namespace lg = runtime::log;

namespace {

constexpr std::size_t kBatch = 256;
constexpr std::uint64_t kProgressEvery = 1000;

std::string_view entry_name(std::string_view relative) {
  while (!relative.empty() && (relative.back() == '/' || relative.back() == '\\')) relative.remove_suffix(1);
  const auto sep = relative.find_last_of("/\\");
  return sep == std::string_view::npos ? relative : relative.substr(sep + 1);
}

// A directory's relative path and an entry's name, as the directory reader
// joins them.
std::string joined(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

std::uint32_t push_string(std::vector<std::string>& table, std::string text) {
  table.push_back(std::move(text));
  return static_cast<std::uint32_t>(table.size());
}

// Adds the ancestors of a kept record (from its parent) to `needed`.
void add_needed_ancestors(std::int64_t parent_id, const std::vector<ScannedDirectory>& directories, PathIdSet& needed) {
  std::int64_t id = parent_id;
  while (id != 0 && !needed.contains(id)) {
    const ScannedDirectory* d = find_directory(directories, id);
    if (d == nullptr) return;
    needed.insert(id);
    id = d->parent_id;
  }
}

// Lists `run` (requests that were not listed ahead) through the directory
// reader and appends the entries, each with its request's index in the batch
// (`run_index`). Empties both.
boost::asio::awaitable<PatcherResult<void>> read_run(const FileSystemScanEnv& env, std::vector<DirectoryRequest>& run,
                                                     std::vector<std::uint32_t>& run_index,
                                                     const runtime::CancellationToken& token,
                                                     std::vector<DirectoryEntry>& out) {
  if (run.empty()) co_return PatcherResult<void>{};
  auto read = co_await read_directories(env.pool, env.lister, std::exchange(run, {}), token);
  if (!read) co_return std::unexpected(std::move(read.error()));
  for (DirectoryEntry& e : *read) {
    e.request = run_index.at(e.request);
    out.push_back(std::move(e));
  }
  run_index.clear();
  co_return PatcherResult<void>{};
}

// The entries of a batch of requests, in request order. Directories listed
// ahead are made into entries here: they are in memory, and a hop to the
// pool and back costs more than the work (a waking thread may wait for a
// busy core). The rest go to the directory reader in runs.
boost::asio::awaitable<PatcherResult<std::vector<DirectoryEntry>>> read_batch(const FileSystemScanEnv& env,
                                                                             std::vector<DirectoryRequest> batch,
                                                                             const runtime::CancellationToken& token) {
  if (!env.listed_ahead) co_return co_await read_directories(env.pool, env.lister, std::move(batch), token);
  // What the listing holds is taken first: the entries are then counted and
  // their list made once at its size (an entry is large to move).
  std::vector<std::optional<std::vector<platform::ListedEntry>>> listed(batch.size());
  std::size_t count = 0;
  for (std::uint32_t i = 0; i < batch.size(); ++i) {
    listed[i] = env.listed_ahead->take(batch[i].absolute_path);
    if (listed[i]) count += listed[i]->size();
  }
  std::vector<DirectoryEntry> out;
  out.reserve(count);
  std::vector<DirectoryRequest> run;
  std::vector<std::uint32_t> run_index;
  for (std::uint32_t i = 0; i < batch.size(); ++i) {
    if (!listed[i]) {
      run_index.push_back(i);
      run.push_back(std::move(batch[i]));
      continue;
    }
    if (auto read = co_await read_run(env, run, run_index, token, out); !read) co_return std::unexpected(std::move(read.error()));
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    append_entries(batch[i], i, std::move(*listed[i]), out);
  }
  if (auto read = co_await read_run(env, run, run_index, token, out); !read) co_return std::unexpected(std::move(read.error()));
  co_return out;
}

// The expected casing of the selected manifest paths, or an empty table.
PatcherResult<void> expected_case_from_manifest(const VerifyParameters& p, ExpectedPathCase& expected) {
  lg::Span span(lg::Level::Info, "patcher::patch::windows_path_case", "from_manifest");
  const Manifest& m = p.manifest->manifest();
  const std::uint64_t mask = selected_tag_mask(m.tags, p.selected_tags);
  expected.reserve(m.directories.size() + m.files.size());
  ManifestPaths paths(*p.manifest);
  std::string path;
  for (const Directory& d : m.directories) {
    if (d.id == 0 || d.name.empty()) continue;
    path.clear();
    if (auto r = paths.file_path(d.parent_id, d.name, path); !r) return r;
    expected.insert(path);
  }
  for (const File& f : m.files) {
    if (f.name.empty() || !tag_selected(f.tags, mask)) continue;
    path.clear();
    if (auto r = paths.file_path(f.directory_id, f.name, path); !r) return r;
    expected.insert(path);
  }
  return {};
}

}  // namespace

std::int64_t scan_timestamp(std::uint64_t file_time) {
  if (file_time < static_cast<std::uint64_t>(platform::kUnixEpochFileTime)) return 0;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(file_time, std::numeric_limits<std::int64_t>::max()));
}

boost::asio::awaitable<PatcherResult<void>> ScanFileSystem(runtime::CancellationToken token,
                                                           const VerifyParameters& parameters,
                                                           ExclusionMatcher& matcher, FileSystemScanEnv env,
                                                           FileSystemScanOutput& out) {
  const auto start = std::chrono::steady_clock::now();
  const bool exclusion_matching = !parameters.exclude_patterns.empty() || parameters.collect_known_paths;
  const std::filesystem::path& root = parameters.install_root;

  ExpectedPathCase expected;
  bool correcting = false;
  if (parameters.correct_path_case && parameters.manifest && parameters.manifest->is_loaded()) {
    if (auto r = expected_case_from_manifest(parameters, expected); !r) co_return r;
    correcting = !expected.empty();
  }

  // Root check. Only a root that does not exist is an empty install; any
  // other failure to read it must not pass for one (a repair would then
  // drop every row).
  {
    // One metadata read: on the blocking pool only when case correction
    // walks the tree anyway, otherwise here (a hop to the pool and back costs
    // more than the read).
    std::expected<platform::EntryMetadata, IoError> root_state{platform::EntryMetadata{}};
    if (correcting) {
      auto lister = env.lister;
      auto read = co_await runtime::run_blocking(
          env.pool, token, [lister, root](const runtime::CancellationToken&) -> std::expected<platform::EntryMetadata, IoError> {
            return lister->metadata(root);
          });
      if (!read) co_return std::unexpected(PatcherError::cancelled());
      root_state = std::move(*read);
    } else {
      root_state = env.lister->metadata(root);
    }
    if (!root_state) {
      if (root_state.error().kind == runtime::IoErrorKind::NotFound) co_return PatcherResult<void>{};
      co_return std::unexpected(directory_scan_error(std::move(root_state.error()), root,
                                                     correcting ? "Error reconciling path case under"
                                                                : "Error reading install root"));
    }
    if ((root_state->attributes & platform::kAttributeDirectory) == 0)
      co_return std::unexpected(directory_scan_error(
          IoError::custom(runtime::IoErrorKind::InvalidInput, "Not a directory"), root, "Error opening directory"));
  }

  PathIdSet childless_directories;
  std::int64_t last_erased = 0;  // the parent id erased from it last
  bool erased_any = false;
  PathIdSet needed_ancestors;
  std::chrono::nanoseconds listing_time{0};
  std::uint64_t entry_count = 0;
  std::uint64_t files_at_last_event = 0;

  // Files keep their relative path as text only where it is used: to
  // correct its case, or to match it against exclusion patterns. None keeps
  // an absolute path: the rare one renamed gets it then.
  const bool file_texts = correcting || (exclusion_matching && matcher.has_patterns());
  std::deque<DirectoryRequest> queue;
  queue.push_back({root, std::string(), true, false, file_texts});
  std::vector<std::string> batch_paths;  // the relative path of each request of the batch
  while (!queue.empty()) {
    std::vector<DirectoryRequest> batch;
    batch_paths.clear();
    while (!queue.empty() && batch.size() < kBatch) {
      batch_paths.push_back(queue.front().relative_path);
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    const auto listed_at = std::chrono::steady_clock::now();
    auto entries = co_await read_batch(env, std::move(batch), token);
    listing_time += std::chrono::steady_clock::now() - listed_at;
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    entry_count += entries->size();

    for (DirectoryEntry& e : *entries) {
      if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
      // Nearly every entry has its release's casing already: only the others
      // go through the renaming step (files were listed without an absolute
      // path, which only a rename needs), and only a renamed one has its
      // name and ids worked out again.
      const bool miscased = correcting && expected.correction(e.relative_path) != nullptr;
      if (miscased && e.absolute_path.empty()) e.absolute_path = root / e.relative_path;
      if (!e.metadata) {
        // Listed only so that the case of its contents is corrected.
        if (!correcting) continue;
        if (miscased) {
          auto [abs, rel] = co_await reconcile_path_case(env.pool, env.lister, env.rename_counter, expected,
                                                         std::move(e.absolute_path), std::move(e.relative_path), root);
          e.absolute_path = std::move(abs);
          e.relative_path = std::move(rel);
        }
        if (e.is_dir && !e.is_symlink) {
          queue.push_back({std::move(e.absolute_path), std::move(e.relative_path), false, false, file_texts});
        }
        continue;
      }
      if (miscased) {
        std::string before = e.relative_path;
        auto [abs, rel] = co_await reconcile_path_case(env.pool, env.lister, env.rename_counter, expected,
                                                       std::move(e.absolute_path), std::move(e.relative_path), root);
        e.absolute_path = std::move(abs);
        e.relative_path = std::move(rel);
        if (e.relative_path != before) {
          // The path changed case: its name and ids follow it.
          e.name = std::string(entry_name(e.relative_path));
          e.path_id = stored_path_id(e.relative_path);
          const auto parent = path_parent(e.relative_path);
          e.has_parent = parent.has_value();
          e.parent_id = parent ? stored_path_id(*parent) : 0;
        }
      }
      std::optional<std::string> target;
      if (e.is_symlink) {
        auto lister = env.lister;
        auto link = co_await runtime::run_blocking(
            env.pool, token,
            [lister, path = e.absolute_path](const runtime::CancellationToken&) { return lister->read_link(path); });
        if (link && *link) {
          target = std::move(**link);
          std::replace(target->begin(), target->end(), '\\', '/');
        }
      }
      if (e.is_dir && !e.is_symlink) {
        const bool excluded = matcher.has_patterns() && (matcher.patterns()->MatchGlobPattern(e.relative_path) ||
                                                         matcher.patterns()->MatchGlobPattern(e.relative_path + "/"));
        if (!excluded) {
          queue.push_back({e.absolute_path, e.relative_path, true, false, file_texts});
        } else if (correcting) {
          queue.push_back({e.absolute_path, e.relative_path, false, false, file_texts});
        }
      }
      if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
      std::string name = std::move(e.name);
      const std::int64_t id = e.path_id;
      const std::int64_t parent_id = e.parent_id;
      // Entries of one directory come together: its id leaves the set once.
      if (exclusion_matching && e.has_parent && !(erased_any && parent_id == last_erased)) {
        childless_directories.erase(parent_id);
        last_erased = parent_id;
        erased_any = true;
      }
      const bool is_file = !e.is_dir;
      // Made only for the file whose count fires the progress event.
      std::string relative_for_event;
      if (is_file && out.files.size() + 1 - files_at_last_event >= kProgressEvery) {
        relative_for_event = e.relative_path.empty() ? joined(batch_paths.at(e.request), name) : e.relative_path;
      }
      if (exclusion_matching && matcher.has_patterns()) matcher.push({std::move(e.relative_path), parent_id, id});

      const platform::EntryMetadata& m = *e.metadata;
      if (is_file) {
        ScannedFile f;
        f.path_id = id;
        f.parent_id = parent_id;
        f.size = m.size;
        f.timestamp = scan_timestamp(m.last_write_time);
        f.name = push_string(out.file_strings, std::move(name));
        if (target && !target->empty()) f.symlink_target = push_string(out.file_strings, std::move(*target));
        if ((m.attributes & platform::kAttributeReadOnly) != 0) f.permissions |= kPermissionReadOnly;
        if (m.executable && !e.is_symlink) {
          f.executable_observed = true;
          if (*m.executable) f.permissions |= kPermissionExecutable;
        }
        out.files.push_back(f);
        if (out.files.size() - files_at_last_event >= kProgressEvery) {
          files_at_last_event = out.files.size();
          if (env.emitter)
            env.emitter->emit(events::event::FileSystemEntryScanned{relative_for_event, static_cast<std::uint64_t>(id),
                                                                    files_at_last_event});
        }
      } else {
        out.directories.push_back({id, parent_id, push_string(out.directory_strings, std::move(name))});
        out.directory_ids.insert(id);
        if (exclusion_matching) childless_directories.insert(id);
      }
    }
  }

  lg::info(kTarget, "Filesystem tree enumerated",
           {lg::field("elapsed_secs", std::chrono::duration<double>(listing_time).count()),
            lg::field("entries", entry_count), lg::field("worker_limit", worker_limit(env.lister->processor_count()))});
  if (env.emitter) env.emitter->emit(events::event::FileSystemScanCompleted{out.files.size()});
  stable_sort_by_path_id(out.files);
  stable_sort_by_path_id(out.directories);

  if (exclusion_matching) {
    matcher.SubmitFileMatchingBatch();
    // Without patterns nothing matches: no wait per path for that answer,
    // and every file stays, with its strings where they are.
    const bool any_patterns = matcher.has_patterns();
    if (!any_patterns) {
      for (const ScannedFile& f : out.files) add_needed_ancestors(f.parent_id, out.directories, needed_ancestors);
    } else {
      ScanStringTable file_table(std::move(out.file_strings));
      std::vector<ScannedFile> kept;
      kept.reserve(out.files.size());
      for (ScannedFile f : out.files) {
        auto matched = co_await matcher.IsMatched(f.path_id, token);
        if (!matched) co_return std::unexpected(std::move(matched.error()));
        if (*matched) {
          mark_excluded_chain(f.path_id, f.parent_id, out.directories, out.excluded_ids, out.directory_ids);
          continue;
        }
        add_needed_ancestors(f.parent_id, out.directories, needed_ancestors);
        f.name = file_table.remap(f.name);
        f.symlink_target = file_table.remap(f.symlink_target);
        kept.push_back(f);
      }
      out.files = std::move(kept);
      out.file_strings = std::move(file_table).into_strings();
    }

    for (const ScannedDirectory& d : out.directories) {
      if (!childless_directories.contains(d.path_id)) continue;
      auto matched = any_patterns ? co_await matcher.IsMatched(d.path_id, token) : PatcherResult<bool>(false);
      if (!matched) co_return std::unexpected(std::move(matched.error()));
      if (*matched) {
        childless_directories.erase(d.path_id);
        out.directory_ids.erase(d.path_id);
        mark_excluded_chain(d.path_id, d.parent_id, out.directories, out.excluded_ids, out.directory_ids);
      } else {
        add_needed_ancestors(d.parent_id, out.directories, needed_ancestors);
      }
    }
    ScanStringTable directory_table(std::move(out.directory_strings));
    std::vector<ScannedDirectory> kept_directories;
    for (ScannedDirectory d : out.directories) {
      if (!childless_directories.contains(d.path_id) && !needed_ancestors.contains(d.path_id)) continue;
      d.name = directory_table.remap(d.name);
      kept_directories.push_back(d);
    }
    out.directories = std::move(kept_directories);
    out.directory_strings = std::move(directory_table).into_strings();
  }

  lg::info(kTarget, fmt::format("Scanned filesystem in {:.1f} secs with {} existing files and {} directories",
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                                out.files.size(), out.directories.size()));
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::verifier
