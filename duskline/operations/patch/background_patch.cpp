/*
 * Decides whether a product's background modules need a patch run and, if so, builds the patcher's
 * parameters for it. prepare_background_patch runs run_background_patch under the request's token.
 * That loads the install metadata, resolves the modules, checks the foreground, refreshes and
 * saves the background record under its lock and opens the combined download. For an unsettled
 * record it then collects the foreground's file paths, imports the background manifests and fills
 * in the parameters. The order matters: the combined download reads the record back from disk, so
 * the save must come first.
 */
#include "duskline/operations/patch/background_patch.hpp"

#include <algorithm>

#include "duskline/background_download/store.hpp"
#include "duskline/errors/coded_error.hpp"
#include "duskline/manifest_paths/manifest_paths.hpp"
#include "duskline/operations/import_manifest.hpp"
#include "duskline/operations/install_root_policy/async.hpp"
#include "duskline/operations/patch/background.hpp"
#include "duskline/operations/patch/exclusions.hpp"
#include "duskline/operations/patch/metadata_layout.hpp"
#include "duskline/operations/patch/prepare.hpp"
#include "duskline/operations/resolve.hpp"
#include "duskline/state/installs_file.hpp"
#include "platform/environment.hpp"
#include "platform/process_text.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::operations::patch::background {

using background_download::BackgroundModuleRecord;
using background_download::BackgroundRecord;
using errors::AgentError;
using errors::AgentResult;
using patcher::patch::updater::PatchRequestParameters;
using patcher::patch::updater::PatternEntry;
using registry_client::ResolvedModule;
using registry_client::ResolveResponse;
namespace store = background_download::store;

namespace {

bool ends_with_pak(std::string_view path) {
  // Also rejects a path that is just ".pak" and keeps the substr below in range. The comparison
  // ignores ASCII case, so "a.PAK" matches.
  if (path.size() <= 4) return false;
  constexpr std::string_view kSuffix = ".pak";
  const auto tail = path.substr(path.size() - 4);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    const auto lower = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    if (lower != static_cast<unsigned char>(kSuffix[i])) return false;
  }
  return true;
}

// The install-relative paths of every file the foreground modules' cached
// manifests list, module by module.
AgentResult<std::vector<std::string>> base_paths(const std::filesystem::path& data_root, const std::string& product_slug,
                                                 const std::vector<ResolvedModule>& modules) {
  std::vector<std::string> paths;
  for (const auto& m : modules) {
    auto path = store::cached_manifest_path(data_root, product_slug, m.module_slug);
    if (!path) return std::unexpected(std::move(path.error()));
    auto listed = manifest_paths::read_manifest_file_entries(*path);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // A missing cache is an error here, unlike in read_cached_background_manifest: the exception
    // list built from these paths would lack that module's files.
    if (!*listed)
      return std::unexpected(store::base_manifest_cache_missing(*path));
    for (auto& entry : (*listed)->entries) paths.push_back(std::move(entry.path));
  }
  return paths;
}

// True when each active installed module is resolved at the manifest id it is installed at. A
// module missing from the resolution, or an id missing on either side, counts as not current;
// modules in other states are ignored. Ids are compared as text.
bool foreground_current(const install_metadata::InstallMetadata& metadata, const ResolveResponse& resolution) {
  for (const auto& installed : metadata.modules) {
    if (installed.state != install_metadata::InstalledModuleState::Active) continue;
    const auto it = std::find_if(resolution.modules.begin(), resolution.modules.end(),
                                 [&](const ResolvedModule& m) { return m.module_id == installed.module_id; });
    if (it == resolution.modules.end() || !it->manifest_id || !installed.manifest_id || *it->manifest_id != *installed.manifest_id)
      return false;
  }
  return true;
}

// Also true for a record without modules, so a product with no background content ends as
// Complete.
bool every_module_settled(const BackgroundRecord& record) {
  return std::all_of(record.modules.begin(), record.modules.end(),
                     [](const BackgroundModuleRecord& m) { return m.manifest_id && *m.manifest_id == m.pinned_manifest_id; });
}

}  // namespace

// Turns base paths into patterns that each match one literal file, after the default exceptions.
// The path "\Game\a[1].pak" becomes "/Game/a[1].pak", loses its outer slash and ends as
// "Game/a\[1\].pak".
std::vector<PatternEntry> background_file_exceptions(const std::vector<std::string>& paths) {
  std::vector<PatternEntry> patterns;
  ensure_default_file_exceptions(patterns);
  for (const auto& base : paths) {
    std::string text = base;
    // Must come before the escaping below: once separators are slashes, the backslashes in the
    // finished pattern are escapes and nothing else.
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto first = text.find_first_not_of('/');
    // An empty path or one made of slashes names no file and would give an empty pattern.
    if (first == std::string::npos) continue;
    text = text.substr(first, text.find_last_not_of('/') - first + 1);
    // A base path is a literal file name, never a pattern of the patcher's
    // glob syntax.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
      if (std::string_view("*?[]{}").find(c) != std::string_view::npos) escaped.push_back('\\');
      escaped.push_back(c);
    }
    // Checked in escaped form, the form the list holds, so a path listed by two modules or already
    // among the defaults is added once.
    const bool present = std::any_of(patterns.begin(), patterns.end(), [&](const PatternEntry& p) { return p.pattern == escaped; });
    if (!present) patterns.push_back({std::move(escaped), 0, 0});
  }
  return patterns;
}

// Adds the .pak paths of the cached background manifests to known_paks. Nothing is removed from
// the set, so paths learned from earlier manifests stay in it.
void read_cached_background_manifest(const std::filesystem::path& data_root, std::string_view product_slug,
                                     BackgroundRecord& record) {
  for (const auto& m : record.modules) {
    auto path = store::cached_manifest_path(data_root, product_slug, m.module_slug);
    AgentResult<std::optional<manifest_paths::ManifestFileEntries>> listed =
        path ? manifest_paths::read_manifest_file_entries(*path) : std::unexpected(std::move(path.error()));
    if (!listed) {
      runtime::log::warn(kTarget, "failed reading a cached background manifest",
                         {runtime::log::field("error", listed.error().alternate())});
      // One unreadable manifest costs its own paths; the remaining modules are still read.
      continue;
    }
    if (!*listed) continue;
    for (auto& entry : (*listed)->entries)
      if (ends_with_pak(entry.path)) record.known_paks.insert(std::move(entry.path));
  }
}

// Compares pins, not completed ids, and ignores order. It tells whether the record already aims at
// the resolved manifests, not whether they have been downloaded.
bool record_matches_selection(const std::vector<BackgroundModuleRecord>& record_modules,
                              const std::vector<ResolvedModule>& background_modules) {
  std::size_t considered = 0;
  for (const auto& m : background_modules) {
    if (!m.manifest_id) continue;
    ++considered;
    const bool found = std::any_of(record_modules.begin(), record_modules.end(), [&](const BackgroundModuleRecord& r) {
      return r.module_id == m.module_id && r.pinned_manifest_id == *m.manifest_id;
    });
    if (!found) return false;
  }
  // Catches entries the selection no longer has: a record of A and B against a selection of A
  // finds A, but 2 is not 1, so there is no match.
  return record_modules.size() == considered;
}

boost::asio::awaitable<AgentResult<BackgroundPatchOutcome>> run_background_patch(PatchContext context, runtime::Uuid product_id,
                                                                                 bool game_running, runtime::CancellationToken token) {
  auto& state = *context.state;
  auto& pool = *context.pool;
  const state::InstallsAccess access{{&pool, context.files}, &state.install_files_lock, platform::paths::native_flavour()};
  auto found = co_await state::load_install_metadata(access, state.data_root, product_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found)
    co_return std::unexpected(errors::CodedError{errors::ErrorCode::ProductNotInstalled,
                                                 "install metadata missing for product " + product_id.to_string(), std::nullopt}
                                  .into_error());
  auto metadata = std::move((*found)->metadata);
  const std::string install_root_text = std::move((*found)->install_root);
  const std::string product_slug = metadata.product_slug;

  const ResolveContext resolve{state.registry, &pool, state.config.os, state.config.arch};
  auto resolution = co_await resolve_modules(resolve, metadata, false, token);
  if (!resolution) co_return std::unexpected(std::move(resolution.error()));

  // Checked before the record is loaded, so an outdated foreground leaves the record and the
  // download pass as they were.
  if (!foreground_current(metadata, *resolution)) co_return BackgroundPatchOutcome{BackgroundPatchKind::ForegroundNotCurrent, nullptr};

  auto path = store::record_path(state.data_root, product_slug);
  if (!path) co_return std::unexpected(std::move(path.error()));
  BackgroundRecord record;
  bool waiting_for_game_exit = false;
  {
    // Held from load to save, or a change another holder saves in between would be overwritten.
    // The block releases it before the longer steps below.
    auto lock = co_await state.background.record_lock.lock();
    auto loaded = co_await store::load(pool, *path);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    record = loaded->value_or(BackgroundRecord{});
    // Kept for the comparison at the end of the block, so an unchanged record is not written
    // again.
    const BackgroundRecord unchanged = record;
    // While the game runs, the record is refreshed when it already aims at the resolved manifests.
    // A changed selection is not pinned then: the record stays as it is and the call ends with
    // WaitingForGameExit.
    if (!game_running || record_matches_selection(record.modules, resolution->background_modules)) {
      refresh_record_modules(record, resolution->background_modules);
      refresh_base_module_slugs(record, resolution->modules);
      // The job changes the record through a reference. This coroutine is suspended until the job
      // is done, so the two do not touch it at the same time.
      auto read = co_await runtime::run_blocking(pool, token, [&](const runtime::CancellationToken&) {
        read_cached_background_manifest(state.data_root, product_slug, record);
      });
      // Returns before the save, so a cancelled refresh leaves the stored record unchanged.
      if (!read) co_return std::unexpected(AgentError::message("reading the cached background manifests was cancelled"));
    } else {
      waiting_for_game_exit = true;
    }
    if (differs(record, unchanged))
      if (auto saved = co_await store::save(pool, *path, record); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  if (waiting_for_game_exit) co_return BackgroundPatchOutcome{BackgroundPatchKind::WaitingForGameExit, nullptr};

  // Concerns progress reporting, so a failure is logged and the patch is still prepared.
  if (auto opened = co_await open_combined_download(context.state, pool, *resolution); !opened)
    runtime::log::warn(kTarget, "failed opening the combined download: " + opened.error().alternate());

  // Comes after open_combined_download so that a product with everything downloaded still gets its
  // pass closed there.
  if (every_module_settled(record)) co_return BackgroundPatchOutcome{BackgroundPatchKind::Complete, nullptr};

  // Takes the modules that have an entry in the refreshed record, which are those with a manifest
  // id. Settled modules are included too, as long as one other is unsettled.
  std::vector<ResolvedModule> selected;
  for (const auto& m : resolution->background_modules)
    if (std::any_of(record.modules.begin(), record.modules.end(), [&](const BackgroundModuleRecord& r) { return r.module_id == m.module_id; }))
      selected.push_back(m);

  auto bases = co_await runtime::run_blocking(pool, token, [&](const runtime::CancellationToken&) {
    return base_paths(state.data_root, product_slug, resolution->modules);
  });
  if (!bases) co_return std::unexpected(AgentError::message("reading the base manifest caches was cancelled"));
  if (!*bases) co_return std::unexpected(std::move(bases->error()));

  // A copy in which the background modules stand in the foreground's place, so the import works on
  // them as its main list. The full resolution stays intact.
  ResolveResponse background_only = *resolution;
  background_only.modules = selected;
  background_only.background_modules.clear();
  auto imported = import_manifests(state.data_root, background_only, {});
  if (!imported) co_return std::unexpected(std::move(imported.error()));

  auto install_root = co_await install_root_policy::check_launcher_paths_async(
      pool, token, install_root_policy::host_policy(platform::process_environment()), install_root_text);
  if (!install_root) co_return std::unexpected(std::move(install_root.error()));
  auto database = background_database_path(state.data_root, product_slug);
  if (!database) co_return std::unexpected(std::move(database.error()));

  auto prepared = std::make_unique<PreparedBackgroundPatch>();
  PatchRequestParameters& p = prepared->parameters;
  p.release_location = std::string(kImportedManifestLocation);
  // The path the policy check returned, not the text stored with the install.
  p.install_root = *install_root;
  p.database_path = platform::utf8_lossy(database->string());
  p.manifest_sources = std::move(imported->sources);
  ensure_default_deletion_exceptions(p.deletion_exceptions);
  // The manifest sources cover background modules alone, so the foreground's files are named here
  // as exceptions.
  p.unknown_exclusions = background_file_exceptions(**bases);
  if (game_running) {
    // The running game holds its containers open: they wait for its exit.
    p.deletion_exceptions.push_back({"**/*.pak", 0, 0});
    // Limits updates to these two kinds of container while the game runs: "x/a.ucas" matches,
    // "x/a.pak" does not and is also kept from deletion by the pattern above. Without a running
    // game, update_patterns keeps its default.
    p.update_patterns = {{"**/*.ucas", 0, 0}, {"**/*.utoc", 0, 0}};
  }
  p.endpoint_groups = std::move(imported->endpoint_groups);
  p.progress_stall_timeout_secs = 0;
  p.verifier_switches = {1, 1, 1, 0};
  p.no_automatic_repair = false;
  p.repair_before_update = true;
  p.repair_switch = true;
  p.finish_after_database_load = false;
  prepared->product_slug = product_slug;
  // Moved here because this is the list's last use; background_only took its own copy earlier.
  prepared->background_modules = std::move(selected);
  co_return BackgroundPatchOutcome{BackgroundPatchKind::Prepared, std::move(prepared)};
}

boost::asio::awaitable<AgentResult<BackgroundPatchOutcome>> prepare_background_patch(PatchContext context, runtime::Uuid product_id,
                                                                                     bool game_running,
                                                                                     const patcher_worker::RequestHandle& request) {
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "prepare_background_patch",
                          {runtime::log::field("game_running", game_running), runtime::log::field("product_id", product_id.to_string())});
  // The lambda's references stay valid because this coroutine awaits the preparation to its end,
  // which also keeps the log span open for the whole of it.
  co_return co_await patcher_worker::prepare(request, [&](runtime::CancellationToken token) {
    return run_background_patch(context, product_id, game_running, std::move(token));
  });
}

}  // namespace duskline::operations::patch::background
