/*
 * Runs the patch of an install from the request to the closed database. Patch checks the request
 * and wraps the run in a telemetry collector; Patch_Internal then loads the release, takes or
 * loads the database, repairs if asked and runs the updater. Listing the install and reading the
 * database can overlap with load_release, each on a child token that is cancelled on exit. The
 * database moves from step to step as a shared pointer, and close_database closes it only through
 * the last reference. An update that fails on an unreadable database gets one more attempt after
 * rebuild_damaged_database.
 */
#include "patcher/patch/operations/patcher.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "patcher-download/engine/download_engine.hpp"
#include "patcher-download/http/file_connection_clients.hpp"
#include "patcher/patch/chunk_cache/cache.hpp"
#include "patcher/patch/events/download_progress_events.hpp"
#include "patcher/patch/release/manifest_downloader/downloader.hpp"
#include "patcher/patch/release/manifest_importer/importer.hpp"
#include "patcher/patch/release/seed_downloader/seed_downloader.hpp"
#include "patcher/patch/events/telemetry_collector.hpp"
#include "patcher/patch/operations/database_step.hpp"
#include "patcher/patch/operations/updater.hpp"
#include "patcher/patch/verifier/listing_ahead.hpp"
#include "patcher/patch/verifier/verifier.hpp"
#include "platform/file_system/directory_lister.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

// g++ 12 misreads these coroutine frames as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace patcher::patch::updater {

namespace log = runtime::log;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<const patcher_download::HttpRangeClient> range_client(std::shared_ptr<http_client::HttpTransport> t,
                                                                      const PatcherConfig& config) {
  patcher_download::RangeClientOptions options;
  // An empty setting is passed on as no value at all, not as an empty user agent.
  options.user_agent = config.network.user_agent.empty() ? std::nullopt : std::optional(config.network.user_agent);
  options.accept_encoding = config.network.accept_encoding;
  return std::make_shared<patcher_download::HttpRangeClient>(std::move(t), options);
}

// A blocking task's own result, or Cancelled / InvalidState for the task.
template <class T>
PatcherResult<T> settled(runtime::BlockingResult<PatcherResult<T>> outcome) {
  if (outcome) return std::move(*outcome);
  if (outcome.error().kind == runtime::BlockingErrorKind::Cancelled) return std::unexpected(PatcherError::cancelled());
  return std::unexpected(PatcherError::invalid_state("blocking task failed"));
}

// The install root's file identity (its inode here), or none when it cannot
// be read or is no folder; a link to the root is followed. Blocking.
std::optional<std::uint64_t> directory_identity(platform::FileSystem& files, const std::string& root) {
  auto opened = files.open(root, platform::OpenMode::ReadFollowingLink);
  if (!opened) return std::nullopt;
  // The status comes from the opened handle, so the kind and the inode belong to the same entry
  // even if the path changes meanwhile.
  auto status = (*opened)->status();
  if (!status || status->kind != platform::EntryKind::Directory) return std::nullopt;
  return status->inode;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Members are initialized in the order the class declares them, so config_ has to stay declared
// before pool_, which reads it; the `config` parameter is already moved from by then. The pool is
// given at least 8 threads: a setting of 2 becomes 8, one of 16 stays 16.
Patcher::Patcher(PatcherConfig config, std::shared_ptr<::patcher::events::EventEmitter> events)
    : config_(std::make_shared<const PatcherConfig>(std::move(config))),
      events_(std::move(events)),
      pool_(std::make_shared<runtime::BlockingPool>(std::max<std::uint64_t>(config_->blocking_threads, 8))),
      watchdog_clock_([] { return std::chrono::steady_clock::now(); }) {
  // A copy, so that the manifest's own timeout does not reach the chunk client, which is built
  // from the unchanged network settings. Zero or less keeps the general timeout for manifests too.
  auto manifests = config_->network;
  if (config_->manifest_request_timeout_secs > 0) manifests.request_timeout_secs = config_->manifest_request_timeout_secs;
  manifest_client_ = range_client(
      patcher_download::build_retrying_client(patcher_download::settings_from_network_config(manifests)), *config_);
  chunk_client_ = range_client(
      patcher_download::build_direct_client(patcher_download::settings_from_network_config(config_->network)), *config_);
}

// Patch_Internal hands the clock and the period over when it creates its watchdog, so set them
// before starting a patch.
void Patcher::set_watchdog_clock(WatchdogClock clock, std::chrono::milliseconds period) {
  watchdog_clock_ = std::move(clock);
  watchdog_period_ = period;
}

boost::asio::awaitable<void> close_database(std::shared_ptr<database::PatchDatabase> db) {
  // Callers have to move their pointer in. With a copy left behind the count is 2 and the database
  // is not closed here; it then goes when its last holder drops it. Null is accepted.
  if (!db || db.use_count() > 1) co_return;
  log::Span span(log::Level::Info, kPatcherTarget, "PatchDatabase::close", {kCpuCategory});
  co_await database::PatchDatabase::close(std::move(*db));
}

boost::asio::awaitable<PatcherResult<std::shared_ptr<const PatchManifestReader>>> download_manifest(
    const Patcher& patcher, const std::string& location, const std::string& cache_path,
    runtime::CancellationToken cancellation) {
  using Reader = std::shared_ptr<const PatchManifestReader>;
  auto& pool = *patcher.pool();
  // The job refers to `patcher` and the pool by reference, so both must outlive the wait. The
  // strings are copied into it.
  auto loaded = co_await runtime::run_blocking(
      pool, cancellation, [&patcher, &pool, location, cache_path](runtime::CancellationToken job) -> PatcherResult<Reader> {
        PatchManifestDownloader downloader(patcher.config().manifest_downloader(), patcher.manifest_client(),
                                           patcher.events(), pool, job);
        downloader.set_telemetry_collector(patcher.running_telemetry_collector());
        std::optional<fs::path> cache;
        if (!cache_path.empty()) cache = cache_path;
        // Without a location the cached copy is the only source, so cache_path must not be empty
        // then. With one, the path is optional and is passed along to the download.
        PatcherResult<PatchManifestReader> reader =
            location.empty() ? downloader.load_cached_manifest(*cache)
                             : downloader.Download(location, release_id_from_location(location), cache);
        if (!reader) return std::unexpected(std::move(reader.error()));
        return std::make_shared<const PatchManifestReader>(std::move(*reader));
      });
  co_return settled(std::move(loaded));
}

// Verifies the install and repairs what the verification found. It takes over the caller's
// database reference and returns the database on success; on an error nothing is handed back, so
// the caller must not count on using it again.
boost::asio::awaitable<PatcherResult<std::shared_ptr<database::PatchDatabase>>> repair_install(
    const Patcher& patcher, const PatchRequestParameters& request, std::shared_ptr<database::PatchDatabase> database,
    std::shared_ptr<const PatchManifestReader> manifest, std::shared_ptr<executor::PatchProgress> progress,
    runtime::CancellationToken cancellation) {
  const auto start = std::chrono::steady_clock::now();
  // Note the inversion: repair_switch off means a full repair. The verification and the repairer
  // below must get the same value, which is why it is worked out once.
  const bool full_repair = !request.repair_switch;
  PatcherResult<verifier::VerificationResult> verified = std::unexpected(PatcherError::cancelled());
  {
    verifier::VerifyContext context;
    context.event_emitter = patcher.events();
    context.blocking_pool = patcher.pool().get();
    // The parameters carry a database reference of their own. The surrounding block drops them, so
    // that the verification's copy is gone before the repair starts.
    auto p = verify_parameters(request.install_root, request.install_tags, request.deletion_exceptions,
                               request.unknown_exclusions, database, manifest, request.verifier_switches, full_repair);
    verified = co_await verifier::Verify(cancellation, context, p);
  }
  if (!verified) {
    co_return std::unexpected(PatcherError::with_context(fmt::format("Error verifying install at {}", request.install_root),
                                                         std::move(verified.error())));
  }
  // The snapshot has no use after the verification, so it is released before the repairer gets the
  // database.
  verified->database_snapshot.reset();
  auto cache = co_await chunk_cache::PatchChunkCache::create(*patcher.pool(), *patcher.config().file_system,
                                                             patcher.config().chunk_cache_directory,
                                                             cancellation);
  if (!cache) co_return std::unexpected(PatcherError::with_context("Error creating chunk cache", std::move(cache.error())));

  repairer::PatchRepairer repair;
  repair.install_root = request.install_root;
  repair.verification = std::move(*verified);
  repair.database = std::move(database);
  repair.manifest = std::move(manifest);
  // Without a progress object the callback stays unset. The lambda shares ownership of the object,
  // so it stays valid for as long as the repairer keeps the callback.
  if (progress) {
    repair.begin_repair_progress = std::make_shared<const repairer::BeginRepairProgress>(
        [progress](std::uint64_t bytes, std::uint64_t files, std::uint64_t deletions) {
          progress->begin_repair(bytes, files, deletions);
        });
  }
  repair.full_repair = full_repair;
  repair.verify_flag = request.verifier_switches[3] != 0;
  auto settings = repair_settings(patcher.config(), patcher.events(), *patcher.pool());
  auto repaired = co_await repairer::PatchRepairer::Repair(repair, settings, cancellation);
  // Taken back whatever the outcome, so the cache can be flushed before either result is returned.
  // A repair error is reported ahead of a missing database.
  auto db = std::move(repair.database);
  (void)co_await (*cache)->flush();
  if (!repaired) co_return std::unexpected(std::move(repaired.error()));
  log::info(kPatcherTarget, fmt::format("Repair completed in {:.1f} secs", seconds_since(start)));
  if (!db) co_return std::unexpected(PatcherError::invalid_state("Patch database missing after repair"));
  co_return db;
}

// Keeps a damaged database file aside as "<path>.corrupt" (replacing an
// older one), drops its side files, creates the database afresh and fills
// it from the install's files by a full repair.
boost::asio::awaitable<PatcherResult<std::shared_ptr<database::PatchDatabase>>> rebuild_damaged_database(
    const Patcher& patcher, const PatchRequestParameters& request, std::shared_ptr<const PatchManifestReader> manifest,
    std::shared_ptr<executor::PatchProgress> progress, const PatcherError& why, runtime::CancellationToken token) {
  const fs::path path = request.database_path;
  const fs::path aside = path.string() + ".corrupt";
  std::string chain;
  // Joins the causes into one line, as in "outer: middle: inner", so the log keeps the full reason
  // even if a later step fails with an error of its own.
  for (const auto& line : why.chain()) chain += (chain.empty() ? "" : ": ") + line;
  log::error(kPatcherTarget,
             fmt::format("Patch database {} is damaged; keeping it as {} and rebuilding it from the install",
                         path.string(), aside.string()),
             {log::field("error", chain)});
  auto& files = *patcher.config().file_system;
  auto moved = co_await runtime::run_blocking(*patcher.pool(), token, [&files, path, aside](const runtime::CancellationToken&) {
    // The rename comes first. If it fails, nothing has been deleted, and the damaged file still
    // lies at its path with its side files.
    if (auto renamed = files.rename(path, aside, /*replace=*/true); !renamed) {
      return PatcherResult<void>(std::unexpected(PatcherError::with_context(
          "Error keeping the damaged patch database aside", PatcherError::io(std::move(renamed.error())))));
    }
    // SQLite finds these by the database's name, so any left here would be taken for the new
    // file's. They may well not exist, hence the ignored results.
    for (const char* side : {"-wal", "-shm", "-journal"}) (void)files.remove_file(path.string() + side);
    return PatcherResult<void>{};
  });
  auto set_aside = settled(std::move(moved));
  if (!set_aside) co_return std::unexpected(std::move(set_aside.error()));
  // The rename has freed the path, so load_database finds no file there and reports the database
  // as being created.
  auto fresh = co_await load_patch_database(path, true, patcher.config(), patcher.events(), *patcher.pool(), token);
  if (!fresh) co_return std::unexpected(PatcherError::with_context("Error loading patch database", std::move(fresh.error())));
  PatchRequestParameters full = request;
  // Forces a full repair whatever the request said: the fresh database holds no record yet of the
  // files in the install.
  full.repair_switch = false;
  auto repaired = co_await repair_install(patcher, full, std::move(*fresh), std::move(manifest), std::move(progress), token);
  if (!repaired) co_return std::unexpected(PatcherError::with_context("Error performing repair", std::move(repaired.error())));
  co_return std::move(*repaired);
}

// What a patch takes from its release before the database step: the
// manifest, the endpoint table and the scanned seed sources.
struct Release {
  std::shared_ptr<const PatchManifestReader> manifest;
  endpoint_groups::EndpointGroupMap groups;
  // Null when the request names no seed sources.
  std::shared_ptr<PatchSeedDownloader> seeds;
};

// Gathers everything the patch needs from its release and returns at the first failure. It does
// not touch the database, so a caller that has opened one ahead can still close it unwritten after
// an error.
boost::asio::awaitable<PatcherResult<Release>> load_release(const Patcher& patcher,
                                                            const PatchRequestParameters& parameters,
                                                            executor::PatchProgress& progress,
                                                            runtime::CancellationToken token) {
  Release release;
  // The release manifest.
  std::shared_ptr<const PatchManifestReader>& manifest = release.manifest;
  // The manifest has three possible sources, in this order: a preloaded reader, a list of sources
  // to import, then a download from the release location. The public key is demanded for the last
  // two only.
  if (parameters.preloaded_manifest) {
    if (!parameters.preloaded_manifest->is_loaded()) {
      co_return std::unexpected(PatcherError::invalid_state("preloaded manifest reader must be loaded"));
    }
    manifest = parameters.preloaded_manifest;
  } else {
    // A missing key and an empty one are refused alike, before any manifest request is made.
    if (!patcher.config().manifest_public_key || patcher.config().manifest_public_key->empty()) {
      co_return std::unexpected(PatcherError::with_context(
          "Error loading release manifest",
          PatcherError::invalid_state("No manifest public key is configured; unverified manifests are never patched")));
    }
    if (!parameters.manifest_sources.empty()) {
      auto& pool = *patcher.pool();
      auto imported = co_await runtime::run_blocking(
          pool, token,
          [&patcher, &pool, &parameters](runtime::CancellationToken job) -> PatcherResult<std::shared_ptr<const PatchManifestReader>> {
            PatchManifestDownloader downloader(patcher.config().manifest_downloader(), patcher.manifest_client(),
                                               patcher.events(), pool, job);
            downloader.set_telemetry_collector(patcher.running_telemetry_collector());
            // Uses the request's own endpoint table, because release.groups is filled further down
            // and may need the manifest that is being imported here.
            endpoint_groups::EndpointGroupScheduler scheduler(parameters.endpoint_groups);
            auto reader = import_sources(downloader, scheduler, parameters.manifest_sources, pool);
            if (!reader) return std::unexpected(std::move(reader.error()));
            return std::make_shared<const PatchManifestReader>(std::move(*reader));
          });
      auto result = settled(std::move(imported));
      if (!result) {
        co_return std::unexpected(PatcherError::with_context("Error importing manifests", std::move(result.error())));
      }
      manifest = std::move(*result);
    } else {
      // Progress is announced only for a download; preloaded and imported manifests skip this
      // stage.
      progress.begin_manifest_download(parameters.release_location);
      auto result = co_await download_manifest(patcher, parameters.release_location, parameters.manifest_path, token);
      if (!result) {
        co_return std::unexpected(PatcherError::with_context("Error loading release manifest", std::move(result.error())));
      }
      manifest = std::move(*result);
    }
  }

  // The endpoint table.
  endpoint_groups::EndpointGroupMap& groups = release.groups;
  // A content base URL replaces the request's endpoint table: every group that a bundle names gets
  // that one URL, and try_emplace ignores repeats. Bundles in groups 0, 0 and 3 give a table with
  // the two entries 0 and 3.
  if (const auto base = normalize_content_base_url(parameters.content_base_url); !base.empty()) {
    for (const auto& bundle : manifest->manifest().bundles) {
      groups.try_emplace(bundle.endpoint_group_id, std::vector{base});
    }
    // A manifest without bundles would leave the table empty, so group 0 is added to give it at
    // least one endpoint.
    if (groups.empty()) groups.emplace(0, std::vector{base});
  } else {
    groups = parameters.endpoint_groups;
  }

  if (!parameters.url_session_source.empty()) {
    log::error(kPatcherTarget, "PatchUrlSessionDownloader is not supported on this platform");
    co_return std::unexpected(PatcherError::with_context(
        "Error creating URL session downloader",
        PatcherError::invalid_state("PatchUrlSessionDownloader is not supported on this platform")));
  }
  std::shared_ptr<PatchSeedDownloader>& seeds = release.seeds;
  if (!parameters.seed_sources.empty()) {
    seeds = std::make_shared<PatchSeedDownloader>(token);
    for (const auto& source : parameters.seed_sources) {
      log::info(kPatcherTarget, fmt::format("Scanning seed source {}", source.path));
      auto scanned = seed_downloader::scan_seed_source(source.path);
      if (!scanned) {
        co_return std::unexpected(PatcherError::with_context(fmt::format("Error scanning seed source {}", source.path),
                                                             std::move(scanned.error())));
      }
    }
  }

  co_return release;
}

boost::asio::awaitable<PatcherResult<void>> Patcher::Patch(const PatchRequestParameters& parameters,
                                                           std::optional<runtime::CancellationToken> cancellation) {
  log::Span span(log::Level::Info, kPatcherTarget, "Patcher::Patch", {kCpuCategory});
  // Required even when the manifest is preloaded or imported, although nothing is downloaded from
  // the location then.
  if (parameters.release_location.empty()) {
    co_return std::unexpected(PatcherError::invalid_state("Release location can't be empty"));
  }
  if (parameters.install_root.empty()) co_return std::unexpected(PatcherError::invalid_state("Install root can't be empty"));
  auto collector = start_telemetry_collector();
  // A root that cannot be created is reported by the step that needs it.
  auto created = pool_->spawn([&files = *config_->file_system, root = parameters.install_root] {
    (void)platform::create_directories(files, root);
  });
  (void)co_await created.join();
  // Read after the creation above has ended, so a root made just now has an identity too.
  auto identity = pool_->spawn(
      [&files = *config_->file_system, root = parameters.install_root] { return directory_identity(files, root); });
  auto read = co_await identity.join();
  const auto now = std::chrono::system_clock::now();
  collector->with_state([&](::patcher::events::TelemetryState& state) {
    state.started_at = now;
    state.updated_at = now;
    // Both a failed pool task and a root that could not be read end up as no identity; neither
    // stops the patch.
    state.install_root_identity = read ? *read : std::nullopt;
  });
  PatcherResult<void> result;
  {
    log::Span internal(log::Level::Info, kPatcherTarget, "Patcher::Patch_Internal", {kCpuCategory});
    // Without a caller's token a new one is made, since the child tokens and the watchdog need one
    // to work on.
    result = co_await Patch_Internal(parameters, cancellation.value_or(runtime::CancellationToken{}));
  }
  // Reached after success and failure alike, because Patch_Internal returns its errors as values.
  // The collector is moved in so that no reference stays behind in this frame.
  end_telemetry_collector(std::move(collector));
  co_return result;
}

std::shared_ptr<::patcher::events::PatchTelemetryCollector> Patcher::start_telemetry_collector() {
  auto collector = ::patcher::events::PatchTelemetryCollector::create(events_);
  collector->subscribe();
  std::lock_guard lock(collector_mutex_);
  // Kept as a weak reference, so the Patcher does not prolong the collector's life. If two patches
  // overlap, the later one takes this place.
  running_collector_ = collector;
  return collector;
}

void Patcher::end_telemetry_collector(std::shared_ptr<::patcher::events::PatchTelemetryCollector> collector) {
  {
    std::lock_guard lock(collector_mutex_);
    // Clears the entry only if it is still this patch's own; a patch started later may have put
    // its collector there.
    if (running_collector_.lock() == collector) running_collector_.reset();
  }
  collector.reset();  // the last reference: its handler leaves the emitter
}

// Null when no patch is running. The returned pointer is a full reference, so a caller that holds
// it keeps the collector alive past the end of the patch.
std::shared_ptr<::patcher::events::PatchTelemetryCollector> Patcher::running_telemetry_collector() const {
  std::lock_guard lock(collector_mutex_);
  return running_collector_.lock();
}

boost::asio::awaitable<PatcherResult<void>> Patcher::Patch_Internal(const PatchRequestParameters& parameters,
                                                                    runtime::CancellationToken token) {
  auto progress = executor::PatchProgress::create(events_, config_->progress);

  // The install is listed while the manifest and the database load, for the
  // update's first verification. Not when a repair runs first (it changes
  // the install). Also with path-case correction: it renames an entry only
  // to a name that was not there, so a folder it renamed is not one listed
  // ahead and is read from the disk under its new name.
  const runtime::CancellationToken listing_token = token.child();
  // Ends the listing made ahead however the patch ends.
  const runtime::CancelOnExit listing_cancelled{listing_token};
  // Stays null when a repair runs first.
  std::shared_ptr<verifier::ListingAhead> listed_ahead;
  if (!parameters.repair_before_update) {
    std::vector<std::string> exceptions;
    for (const PatternEntry& e : parameters.deletion_exceptions) exceptions.push_back(e.pattern);
    listed_ahead = verifier::ListingAhead::start(co_await boost::asio::this_coro::executor, pool_,
                                                 platform::posix_directory_lister(), parameters.install_root,
                                                 exceptions, listing_token);
  }

  // The database is opened and read meanwhile too, for the same
  // verification and its planner, when it opens unchanged (a failed release
  // leaves it as it was) and the update's first verification follows. Also
  // with path-case correction: its renames touch the install, not the rows.
  const runtime::CancellationToken database_token = token.child();
  // Covers the early returns that pass through neither discard nor finished, for example when the
  // chunk cache cannot be created: the reads are still cancelled then.
  const runtime::CancelOnExit database_reads_cancelled{database_token};
  std::shared_ptr<DatabaseAhead> database_ahead;
  // Reading ahead pays off only if an update follows at once on the same rows. A repair would
  // change them, an empty path has no file to open, and the other two modes return before any
  // update runs.
  if (!parameters.repair_before_update && !parameters.database_path.empty() && parameters.seed_output_path.empty() &&
      !parameters.finish_after_database_load) {
    // The database is null because open_and_read puts in the one it opens, and the manifest is
    // null because it is still loading at this point.
    auto scans = verify_parameters(parameters.install_root, parameters.install_tags, parameters.deletion_exceptions,
                                   parameters.unknown_exclusions, nullptr, nullptr, parameters.verifier_switches,
                                   /*full_repair=*/false);
    database_ahead = DatabaseAhead::start(co_await boost::asio::this_coro::executor, parameters.database_path,
                                          config_->database_open_options(), *pool_, std::move(scans), database_token);
  }

  auto release = co_await load_release(*this, parameters, *progress, token);
  if (!release) {
    // A mere cancel would not do: the open may still be running, and the database has to be closed
    // unwritten before the error is returned.
    if (database_ahead) co_await database_ahead->discard();
    co_return std::unexpected(std::move(release.error()));
  }
  // Held as constants outside the loop below, so that a second attempt works with the same
  // manifest and endpoints as the first.
  const std::shared_ptr<const PatchManifestReader> manifest = std::move(release->manifest);
  const endpoint_groups::EndpointGroupMap groups = std::move(release->groups);
  const std::shared_ptr<PatchSeedDownloader> seeds = std::move(release->seeds);

  // The patch database, and the requested repair.
  PatcherResult<std::shared_ptr<database::PatchDatabase>> loaded = std::unexpected(PatcherError::cancelled());
  {
    log::Span load(log::Level::Info, kPatcherTarget, "Patcher::LoadDatabase", {kCpuCategory});
    std::shared_ptr<database::PatchDatabase> opened;
    if (database_ahead) opened = co_await database_ahead->take_database();
    if (opened) {
      log::info(kPatcherTarget, fmt::format("Loading patch database {}", parameters.database_path));
      loaded = std::move(opened);
    } else {
      // Nothing was opened ahead, so the object is dropped; the updater below then gets null
      // instead of one without reads.
      database_ahead.reset();
      // Making the file anew is allowed only when no seed output is requested.
      loaded = co_await load_patch_database(parameters.database_path, parameters.seed_output_path.empty(), *config_,
                                            events_, *pool_, token);
    }
  }
  if (!loaded) co_return std::unexpected(PatcherError::with_context("Error loading patch database", std::move(loaded.error())));
  std::shared_ptr<database::PatchDatabase> db = std::move(*loaded);
  if (parameters.repair_before_update) {
    PatcherResult<std::shared_ptr<database::PatchDatabase>> repaired = std::unexpected(PatcherError::cancelled());
    {
      log::Span repair(log::Level::Info, kPatcherTarget, "Patcher::Repair", {kCpuCategory});
      // `db` is given away here and is empty until the repaired database comes back. No rows read
      // ahead can be out of date afterwards, because that reading is never started when a repair
      // is requested.
      repaired = co_await repair_install(*this, parameters, std::move(db), manifest, progress, token);
    }
    if (!repaired) co_return std::unexpected(PatcherError::with_context("Error performing repair", std::move(repaired.error())));
    db = std::move(*repaired);
  }
  // No reads are started ahead in this mode, so none of them can hold the database and keep it
  // from closing.
  if (parameters.finish_after_database_load) {
    co_await close_database(std::move(db));
    co_return PatcherResult<void>{};
  }

  // From here on a stall cancels the run.
  std::shared_ptr<StallWatchdog> watchdog;
  std::optional<StallWatchdogTask> watchdog_task;
  // Zero turns the watchdog off; the pointer then stays null and a failure is returned as it is.
  if (parameters.progress_stall_timeout_secs != 0) {
    // Gets the run's own token, the same one the updater works under. Loading and the requested
    // repair lie before this point and do not count as a stall.
    watchdog = std::make_shared<StallWatchdog>(std::chrono::seconds(parameters.progress_stall_timeout_secs), token,
                                               watchdog_clock_);
    watchdog_task.emplace(watchdog, events_, watchdog_period_);
  }
  // The time logged at the end leaves out loading and the requested repair, but includes a rebuild
  // and the second attempt.
  const auto start = std::chrono::steady_clock::now();
  if (!parameters.seed_output_path.empty()) {
    co_return std::unexpected(PatcherError::invalid_state("Seeding is not supported"));
  }

  // One cache serves both attempts and is flushed once after the loop.
  auto cache = co_await chunk_cache::PatchChunkCache::create(*pool_, *config_->file_system, config_->chunk_cache_directory,
                                                             token);
  if (!cache) co_return std::unexpected(PatcherError::with_context("Error creating chunk cache", std::move(cache.error())));

  PatcherResult<void> result;
  // A database that opened but is damaged inside (its scan reads
  // "database disk image is malformed") fails every run the same way: it
  // is kept aside for support, made afresh and rebuilt from the install's
  // files as a full repair does, and the update runs once more on it.
  for (bool rebuilt = false;; rebuilt = true) {
    {
      // Updater and parameters are made afresh for each attempt and end with this block, before
      // rebuild_damaged_database renames the file that the failed attempt worked on.
      PatchUpdater updater;
      updater.install_root = parameters.install_root;
      updater.verifier_setting = parameters.verifier_setting;
      updater.token = token;
      updater.settings = config_;
      updater.event_emitter = events_;
      updater.chunk_cache = *cache;
      updater.endpoint_groups = std::make_shared<endpoint_groups::EndpointGroupScheduler>(groups);
      updater.download_context = std::make_shared<patcher_download::DownloadEngine>(
          chunk_client_, config_->download_engine(), token,
          std::make_shared<::patcher::events::DownloadProgressEventReporterFactory>(events_), pool_,
          config_->decompress_concurrency());
      updater.pool = pool_;

      PatchUpdateParameters update;
      update.install_root = parameters.install_root;
      update.verifier_setting = parameters.verifier_setting;
      update.install_tags = parameters.install_tags;
      update.update_tags = parameters.update_tags;
      update.update_patterns = parameters.update_patterns;
      update.deletion_exceptions = parameters.deletion_exceptions;
      update.unknown_exclusions = parameters.unknown_exclusions;
      // Leaves `db` empty; it is filled again only by a rebuild, just before the second attempt.
      update.database = std::move(db);
      update.manifest = manifest;
      update.planner_setting = parameters.planner_setting;
      // The lambda holds shared references to what it uses, so it does not depend on this frame.
      // Progress totals can be set only here, once the plan with its byte and file counts exists.
      update.plan_ready_callback = std::make_shared<const PlanReadyCallback>(
          [progress, seeds, manifest](const planner::PatchPlan& plan) {
            if (seeds) {
              SeedChunkStats stats;
              std::vector<std::int64_t> ids(plan.download_chunk_ids.begin(), plan.download_chunk_ids.end());
              seeds->AccumulateChunkStats(*manifest, ids, stats);
            }
            progress->begin_update(plan.internal_read_bytes, plan.write_bytes, plan.file_plans.size(),
                                   plan.remove_plans.size(), plan.download_compressed_bytes);
          });
      update.repair_progress_callback = std::make_shared<const repairer::BeginRepairProgress>(
          [progress](std::uint64_t bytes, std::uint64_t files, std::uint64_t deletions) {
            progress->begin_repair(bytes, files, deletions);
          });
      update.verifier_switches = parameters.verifier_switches;
      update.repair_allowed = !parameters.no_automatic_repair;
      // A rebuild repairs the install between the attempts, so a listing made before it would no
      // longer match the second one.
      update.listed_ahead = std::exchange(listed_ahead, nullptr);  // the first run only
      // Null on a second attempt, because the pointer is emptied after the first. Rows read from
      // the damaged database must not be used with the rebuilt one.
      update.database_ahead = database_ahead;

      {
        log::Span update_span(log::Level::Info, kPatcherTarget, "PatchUpdater::Update", {kCpuCategory});
        result = co_await updater.Update(update, token);
      }
      // The reads made ahead end before the database closes (they hold it).
      if (auto ahead = std::exchange(database_ahead, nullptr)) co_await ahead->finished();
      // Must follow the wait above: while a read still holds the database, close_database would
      // leave it open.
      co_await close_database(std::move(update.database));
    }
    // Leaves the loop on success, after a second failure, for an in-memory database, and for
    // failures that do not point to an unreadable file. There are thus at most two attempts.
    if (result || rebuilt || parameters.database_path.empty() || !is_unreadable_database(result.error())) break;
    auto fresh = co_await rebuild_damaged_database(*this, parameters, manifest, progress, result.error(), token);
    if (!fresh) {
      // The rebuild's error takes the place of the update's, which rebuild_damaged_database has
      // already logged with its causes.
      result = std::unexpected(PatcherError::with_context("Error rebuilding the damaged patch database",
                                                          std::move(fresh.error())));
      break;
    }
    db = std::move(*fresh);
  }
  (void)co_await (*cache)->flush();
  // Ends the watchdog's task before its verdict is read below.
  watchdog_task.reset();

  // Success is checked first, so an update that finished counts as done even if the watchdog fired
  // near its end.
  if (result) {
    log::info(kPatcherTarget, fmt::format("Update completed in {} secs", seconds_since(start)));
    co_return result;
  }
  // A stall cancels the run's token, so the error alone could look like a cancel by the caller.
  // The watchdog's flag tells the two apart.
  if (watchdog && watchdog->timed_out()) co_return std::unexpected(stalled_failure(result.error(), watchdog->timeout()));
  co_return result;
}

}  // namespace patcher::patch::updater
