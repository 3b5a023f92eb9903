// Patcher::Check and its preparation: the manifest and the database are made
// ready side by side (the manifest on the blocking pool, the database on the
// calling task), then the install is verified and, when it verifies clean,
// planned as a dry run. Nothing is written: the database is opened read-only
// (or in memory when no path is given).

#include <fmt/format.h>

#include <chrono>

#include "patcher/patch/release/manifest_downloader/downloader.hpp"
#include "patcher/patch/release/manifest_importer/importer.hpp"
#include "patcher/patch/release/seed_downloader/seed_downloader.hpp"
#include "patcher/patch/operations/patcher.hpp"
#include "patcher/patch/operations/updater.hpp"
#include "patcher/patch/verifier/verifier.hpp"
#include "runtime/log.hpp"

// g++ 12 misreads these coroutine frames as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace patcher::patch::updater {

namespace log = runtime::log;
using Reader = std::shared_ptr<const PatchManifestReader>;
using Database = std::shared_ptr<database::PatchDatabase>;

namespace {

constexpr std::string_view kPlanningTarget = "patcher::patch::patcher::check::planning";
constexpr std::string_view kVerificationTarget = "patcher::patch::patcher::check::verification";
constexpr std::string_view kManifestTarget = "patcher::patch::patcher::check::manifest";

// Blocking: the manifest of a check, or none when the parameters name no
// source at all.
PatcherResult<Reader> load_check_manifest(const Patcher& patcher, const CheckParameters& p,
                                          runtime::CancellationToken job) {
  auto& pool = *patcher.pool();
  PatchManifestDownloader downloader(patcher.config().manifest_downloader(), patcher.manifest_client(),
                                     patcher.events(), pool, job);
  downloader.set_telemetry_collector(patcher.running_telemetry_collector());
  // Sources are tried by precedence, not as fallbacks: a manifest source list wins over a release
  // location, which wins over a bare manifest path. A failure in the chosen one ends the load
  // without trying the next.
  if (!p.manifest_sources.empty()) {
    endpoint_groups::EndpointGroupScheduler scheduler(p.endpoint_groups);
    auto reader = import_sources(downloader, scheduler, p.manifest_sources, pool);
    if (!reader) return std::unexpected(PatcherError::with_context("Error importing manifests", std::move(reader.error())));
    return std::make_shared<const PatchManifestReader>(std::move(*reader));
  }
  if (!p.release_location.empty()) {
    std::optional<std::filesystem::path> cache;
    // Next to a release location the manifest path serves as the download's cache file; on its
    // own, further below, it is the source.
    if (!p.manifest_path.empty()) cache = p.manifest_path;
    auto reader = downloader.Download(p.release_location, release_id_from_location(p.release_location), cache);
    if (!reader) {
      return std::unexpected(PatcherError::with_context("Error downloading release manifest", std::move(reader.error())));
    }
    return std::make_shared<const PatchManifestReader>(std::move(*reader));
  }
  if (!p.manifest_path.empty()) {
    log::info(kManifestTarget, "Loading release manifest", {log::field("path", p.manifest_path)});
    auto reader = downloader.load_cached_manifest(p.manifest_path);
    if (!reader) return std::unexpected(PatcherError::with_context("Error loading release manifest", std::move(reader.error())));
    return std::make_shared<const PatchManifestReader>(std::move(*reader));
  }
  // A null reader inside a successful result means no manifest was asked for, so users of the
  // result must test the pointer as well.
  return Reader{};
}

// Yields the database that verification and planning share. An empty path is no error: it leads to
// a fresh in-memory database.
boost::asio::awaitable<PatcherResult<Database>> open_check_database(const Patcher& patcher, const CheckParameters& p) {
  if (!p.database_path.empty()) {
    log::info(kVerificationTarget, fmt::format("Loading patch database {}", p.database_path));
    auto db = co_await database::PatchDatabase::OpenRead(p.database_path, patcher.config().database_open_options(),
                                                         *patcher.pool());
    if (!db) co_return std::unexpected(PatcherError::with_context("Error loading patch database", std::move(db.error())));
    co_return std::move(*db);
  }
  auto db = co_await database::PatchDatabase::OpenWrite(":memory:", patcher.config().database_open_options(), true,
                                                        *patcher.pool());
  if (!db) co_return std::unexpected(PatcherError::with_context("Error creating patch database", std::move(db.error())));
  // OpenWrite hands over the database itself, so it is wrapped here to match the shared pointer of
  // the read path.
  co_return std::make_shared<database::PatchDatabase>(std::move(*db));
}

// What a successful preparation yields. The database is set, while the manifest may be null when
// the parameters name no source.
struct Prepared {
  Reader manifest;
  Database database;
};

// Starts the manifest load on the pool, opens the database on this coroutine meanwhile, then waits
// for the load and settles which error to report. Every path after the spawn reaches the join
// before returning a result.
boost::asio::awaitable<PatcherResult<Prepared>> prepare_check_concurrently(const Patcher& patcher,
                                                                           const CheckParameters& p,
                                                                           runtime::CancellationToken token) {
  // A child token lets a database failure stop the manifest load without cancelling the caller's
  // own token.
  auto child = token.child();
  // Filled exactly once before it is read: from the preloaded reader, with an error if that reader
  // is not loaded, or from the joined job.
  std::optional<PatcherResult<Reader>> manifest;
  std::optional<runtime::JoinHandle<PatcherResult<Reader>>> loading;
  if (p.preloaded_manifest) {
    if (p.preloaded_manifest->is_loaded()) {
      manifest.emplace(p.preloaded_manifest);
    } else {
      manifest.emplace(std::unexpected(PatcherError::invalid_state("preloaded manifest reader must be loaded")));
    }
  } else {
    // The job holds references to patcher and p, so both must outlive it; joining it below before
    // returning keeps that so.
    loading.emplace(patcher.pool()->spawn([&patcher, &p, child] { return load_check_manifest(patcher, p, child); }));
  }
  auto db = co_await open_check_database(patcher, p);
  // Without a database the manifest is of no use, so the load is told to stop. It is still joined,
  // as it may be running.
  if (!db) child.cancel();
  if (loading) {
    auto joined = co_await loading->join();
    // Two layers of result: the outer one says whether the job itself finished, the inner one
    // whether the manifest loaded.
    if (joined) {
      manifest.emplace(std::move(*joined));
    } else {
      manifest.emplace(std::unexpected(PatcherError::invalid_state("manifest task failed")));
    }
  }
  child.cancel();
  // The caller's cancellation comes first, replacing a finished preparation as well as any error
  // from either side.
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  if (*manifest && db) co_return Prepared{std::move(**manifest), std::move(*db)};
  // When the database fails, the cancel above can make the manifest fail too, and the database
  // error is the real cause. The context is stripped first because the load wraps its errors,
  // which would hide the cancelled kind. If the manifest failed for a reason of its own, that
  // error is reported instead.
  if (!*manifest && !db && manifest->error().without_context().is<PatcherError::Cancelled>()) {
    co_return std::unexpected(std::move(db.error()));
  }
  if (!*manifest) co_return std::unexpected(std::move(manifest->error()));
  co_return std::unexpected(std::move(db.error()));
}

boost::asio::awaitable<PatcherResult<CheckOutcome>> check_current_install(const Patcher& patcher,
                                                                         const CheckParameters& p, Reader manifest,
                                                                         Database db, runtime::CancellationToken token);

// Prepares the manifest and the database, then checks the install with them.
boost::asio::awaitable<PatcherResult<CheckOutcome>> check_install(const Patcher& patcher, const CheckParameters& p,
                                                                  runtime::CancellationToken token) {
  // Publishes the progress of verification and planning while it lives.
  auto progress = executor::PatchProgress::create(patcher.events(), patcher.config().progress);
  auto prepared = co_await prepare_check_concurrently(patcher, p, token);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  log::Span span(log::Level::Info, kCheckTarget, "check_current_install");
  co_return co_await check_current_install(patcher, p, std::move(prepared->manifest), std::move(prepared->database),
                                           token);
}

PatcherResult<void> apply_check_seed_sources(const CheckParameters& p, planner::PatchPlan& plan,
                                             runtime::CancellationToken token, const PatchManifestReader& manifest) {
  // Tested before the plan is looked at, so naming such a source fails the check even when nothing
  // needs downloading.
  if (!p.url_session_source.empty()) {
    log::error(kPlanningTarget, "PatchUrlSessionDownloader is not supported on this platform");
    return std::unexpected(PatcherError::with_context(
        "Error creating URL session downloader",
        PatcherError::invalid_state("PatchUrlSessionDownloader is not supported on this platform")));
  }
  // With nothing to download or no seed sources, the totals stay as the planner set them.
  if (plan.download_chunk_ids.empty() || p.seed_sources.empty()) return {};
  PatchSeedDownloader seeds(std::move(token));
  for (const auto& source : p.seed_sources) {
    log::info(kPlanningTarget, fmt::format("Scanning seed source {}", source.path));
    auto scanned = seed_downloader::scan_seed_source(source.path);
    if (!scanned) {
      return std::unexpected(PatcherError::with_context("Error scanning seed source " + source.path,
                                                        std::move(scanned.error())));
    }
  }
  SeedChunkStats stats;
  std::vector<std::int64_t> ids(plan.download_chunk_ids.begin(), plan.download_chunk_ids.end());
  seeds.AccumulateChunkStats(manifest, ids, stats);
  // These assignments replace the planner's download totals rather than adding to them.
  plan.download_compressed_bytes = stats.download_compressed_bytes;
  plan.download_uncompressed_bytes = stats.download_uncompressed_bytes;
  plan.download_chunk_count = stats.download_chunks;
  return {};
}

// Ends in one of three ways: a repairer when verification finds problems, an empty outcome when
// there is no manifest to compare with, or the manifest id with a plan if work remains. Failures
// and cancellation come back as errors.
boost::asio::awaitable<PatcherResult<CheckOutcome>> check_current_install(const Patcher& patcher,
                                                                         const CheckParameters& p, Reader manifest,
                                                                         Database db, runtime::CancellationToken token) {
  const auto start = std::chrono::steady_clock::now();
  verifier::VerificationResult verification;
  // Without an install root nothing is verified, and the default-constructed result goes on to the
  // clean() test.
  if (!p.install_root.empty()) {
    verifier::VerifyContext context;
    context.event_emitter = patcher.events();
    // A borrowed pointer: the pool has to stay alive until Verify completes.
    context.blocking_pool = patcher.pool().get();
    context.keep_database_snapshot = true;
    auto params = verify_parameters(p.install_root, p.install_tags, p.deletion_exceptions, p.unknown_exclusions, db,
                                    manifest, p.verifier_switches, false);
    log::Span span(log::Level::Info, kVerificationTarget, "verify_check_install");
    auto verified = co_await verifier::Verify(token, context, params);
    if (!verified) co_return std::unexpected(PatcherError::with_context("Error verifying install", std::move(verified.error())));
    verification = std::move(*verified);
  }
  CheckOutcome outcome;
  // Planning is skipped for an install that needs repair. The repairer takes over the verification
  // result, the database and the manifest, so none of them may be used after the moves; the
  // outcome's manifest id is not set on this path.
  if (!verification.clean()) {
    repairer::PatchRepairer repair;
    repair.install_root = p.install_root;
    repair.verification = std::move(verification);
    repair.database = std::move(db);
    repair.manifest = std::move(manifest);
    repair.full_repair = false;
    repair.verify_flag = p.verifier_switches[3] != 0;
    outcome.repair.emplace(std::move(repair));
    co_return outcome;
  }
  // Past this point the manifest is known to be present, which the dereferences below depend on.
  if (!manifest) co_return outcome;

  log::info(kPlanningTarget, "Creating update plan");
  auto inputs = planner_inputs_of(verification, true);
  PlannerInputs planner_inputs{p.install_tags, p.update_tags, p.update_patterns, p.unknown_exclusions,
                               std::move(inputs.path_map)};
  // The result needs a value before the span's scope opens; the cancelled error is a placeholder
  // that the planner's answer overwrites.
  PatcherResult<planner::PatchPlan> plan = std::unexpected(PatcherError::cancelled());
  {
    log::Span span(log::Level::Info, kPlanningTarget, "generate_check_plan");
    // The database and manifest are passed without being moved, because the manifest is still
    // needed for the seed totals and its id.
    plan = co_await run_planner(db, manifest, patcher.config(), *patcher.pool(), std::move(planner_inputs),
                                std::move(inputs.planner_input), token);
  }
  if (!plan) {
    co_return std::unexpected(
        PatcherError::with_context("Error creating plan to check whether install is up to date", std::move(plan.error())));
  }
  // Has to follow planning, since it reads the plan's chunk list and rewrites its totals.
  if (auto seeded = apply_check_seed_sources(p, *plan, token, *manifest); !seeded) {
    co_return std::unexpected(std::move(seeded.error()));
  }
  // A cancellation that arrives this late still discards the finished plan.
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  log::info(kCheckTarget, "Check completed",
            {log::field("seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())});
  outcome.manifest_id = manifest->manifest_id();
  // An up-to-date install is therefore reported as a manifest id with neither plan nor repair.
  if (plan->has_work()) outcome.plan.emplace(std::move(*plan));
  co_return outcome;
}

}  // namespace

// The parameters are held by reference across suspensions, so the caller must keep them alive
// until the coroutine finishes.
boost::asio::awaitable<PatcherResult<CheckOutcome>> Patcher::Check(const CheckParameters& parameters,
                                                                   std::optional<runtime::CancellationToken> cancellation) {
  log::Span span(log::Level::Info, kCheckTarget, "Patcher::Check", {kCpuCategory});
  // Started before the check, because loading the manifest hands the running collector to the
  // downloader.
  auto collector = start_telemetry_collector();
  PatcherResult<CheckOutcome> result = std::unexpected(PatcherError::cancelled());
  {
    log::Span install(log::Level::Info, kCheckTarget, "check_install");
    // Without a token from the caller, a default-constructed one stands in, so the steps below can
    // take a token unconditionally.
    result = co_await check_install(*this, parameters, cancellation.value_or(runtime::CancellationToken{}));
  }
  {
    // A check reports nothing: the step stays, empty, where a report would go.
    log::Span emit(log::Level::Info, kCheckTarget, "Patcher::EmitCheckTelemetryEvent");
    collector->with_state([](const ::patcher::events::TelemetryState&) {});
  }
  // Reached for failed checks too, since their errors arrive as values in result. It comes last
  // because the collector is moved away here.
  end_telemetry_collector(std::move(collector));
  co_return result;
}

}  // namespace patcher::patch::updater
