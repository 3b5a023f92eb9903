/*
 * Runs a whole verification: checks its inputs, compiles the exclusion patterns, scans manifest,
 * database and disk, and hands the results to classify. The manifest and database scans run as
 * tasks that fill slots while Verify itself scans the disk; the slots are joined afterwards in a
 * fixed order. Scans started here run under a token derived from the caller's, so the first
 * failure can stop the others. If the parameters tolerate scan errors, a failed database or chunk
 * scan is logged and the verification goes on with empty data for it.
 */
#include "patcher/patch/verifier/verifier.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "patcher/patch/verifier/classify.hpp"
#include "patcher/patch/verifier/file_system_scan.hpp"
#include "patcher/patch/verifier/database_scans_ahead.hpp"
#include "patcher/patch/verifier/scan_tasks.hpp"
#include "patcher/patch/verifier/scans.hpp"
#include "runtime/async/completion.hpp"
#include "patcher/patch/verifier/log_target.hpp"
#include "runtime/log.hpp"
#include "patcher/patch/verifier/listing_ahead.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/async/task.hpp"

namespace patcher::patch::verifier {
namespace lg = runtime::log;
namespace asio = boost::asio;

namespace {


// The job owns its copy of the parameters. Cancellation comes back as an ordinary PatcherError,
// while another failure of the job is thrown: run_into catches it, and Verify receives its text as
// the outer error of the slot.
asio::awaitable<PatcherResult<ManifestScanResult>> manifest_task(runtime::BlockingPool& pool, VerifyParameters p,
                                                                 runtime::CancellationToken token) {
  auto job = co_await runtime::run_blocking(pool, token, [p = std::move(p)](const runtime::CancellationToken& t) {
    return ScanManifest(p, t);
  });
  if (job) co_return std::move(*job);
  if (job.error().kind == runtime::BlockingErrorKind::Cancelled) co_return std::unexpected(PatcherError::cancelled());
  throw std::runtime_error(job.error().join_failure ? job.error().join_failure->description : "task failed");
}

// Errors can arrive wrapped in context, which has to be taken off before the kind is tested.
bool is_cancellation(const PatcherError& e) { return e.without_context().is<PatcherError::Cancelled>(); }

std::vector<std::string> pattern_texts(const std::vector<PathPattern>& patterns) {
  std::vector<std::string> out;
  for (const PathPattern& p : patterns) out.push_back(p.pattern);
  return out;
}

PatcherError parse_error() {
  return PatcherError::invalid_state(PatchVerifierError{verifier_error::ParseExcludePatterns{}}.to_string());
}

}  // namespace

asio::awaitable<PatcherResult<VerificationResult>> Verify(std::optional<runtime::CancellationToken> cancel,
                                                          const VerifyContext& context,
                                                          const VerifyParameters& parameters) {
  lg::Span span(lg::Level::Info, kTarget, "PatchVerifier::Verify", {lg::field("category", "cpu")});
  const auto started = std::chrono::steady_clock::now();
  // fail() below cancels this token. Being a child, it stops the scans begun here and leaves the
  // caller's token alone.
  const runtime::CancellationToken token = cancel ? cancel->child() : runtime::CancellationToken{};
  const runtime::CancelOnExit guard{token};  // however Verify ends
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  if (!parameters.database)
    co_return std::unexpected(PatcherError::invalid_state(PatchVerifierError{verifier_error::DatabaseNull{}}.to_string()));
  if (context.blocking_pool == nullptr) co_return std::unexpected(PatcherError::invalid_state("No blocking pool"));
  runtime::BlockingPool& pool = *context.blocking_pool;

  auto built = ExclusionMatcher::BuildFromInputPaths(pattern_texts(parameters.exclude_patterns), pool);
  if (!built) co_return std::unexpected(std::move(built.error()));
  ExclusionMatcher matcher = std::move(*built);

  std::optional<matcher::PatchMatcher> unknown_exclude;
  if (!parameters.unknown_exclude_patterns.empty()) {
    const auto texts = pattern_texts(parameters.unknown_exclude_patterns);
    auto globs = matcher::compile_patterns_lenient(texts, "patcher::matcher");
    // One glob per text is expected, so a shorter list means that a pattern did not compile. Going
    // on would quietly ignore one of the caller's exclusions.
    if (globs.size() != texts.size()) co_return std::unexpected(parse_error());
    unknown_exclude.emplace(std::move(globs));
  }

  FileSystemScanOutput fs;
  auto executor = co_await asio::this_coro::executor;
  // Started before the disk scan so that the work can overlap; the slot keeps the result until it
  // is joined.
  auto manifest_slot = start_task(executor, manifest_task(pool, parameters, token.child()));
  TaskSlot<PatcherResult<DatabaseScanResult>> database_slot;
  TaskSlot<PatcherResult<ChunkConsistencyScanResult>> consistency_slot;
  // Database scans begun earlier are taken over if they match these parameters; otherwise fresh
  // ones are started.
  if (const DatabaseScansAhead* ahead = context.database_scans_ahead.get(); ahead && ahead->matches(parameters)) {
    database_slot = ahead->files;
    if (parameters.check_chunk_consistency) consistency_slot = ahead->consistency;
  } else {
    database_slot = start_task(executor, ScanDatabase(parameters, token.child(), &pool));
    if (parameters.check_chunk_consistency)
      consistency_slot = start_task(executor, ScanChunkConsistency(parameters.database, token.child()));
  }

  // Starts at 0 in each verification, so a temporary name may repeat one left on disk earlier;
  // rename_path_case skips names that exist.
  std::atomic<std::uint64_t> rename_counter{0};
  std::shared_ptr<platform::DirectoryLister> lister = context.lister ? context.lister : platform::posix_directory_lister();
  if (context.listed_ahead) {
    co_await context.listed_ahead->ready();  // the other scans run meanwhile
    // A listing made in advance takes the place of the lister chosen above, once it is ready.
    lister = context.listed_ahead;
  }
  PatcherResult<void> fs_result = PatcherResult<void>{};
  {
    lg::Span fs_span(lg::Level::Info, kTarget, "PatchVerifier::ScanFileSystem", {lg::field("category", "cpu")});
    fs_result = co_await ScanFileSystem(token, parameters, matcher,
                                        FileSystemScanEnv{pool, lister, context.event_emitter, rename_counter,
                                                          context.listed_ahead},
                                        fs);
  }

  // Joins, in order; after the first failure the rest are drained.
  std::optional<PatcherError> failure;
  // Keeps the first error only: the cancellation it triggers can make the other scans fail too,
  // and their errors would hide the cause.
  auto fail = [&](PatcherError e) {
    token.cancel();
    if (!failure) failure.emplace(std::move(e));
  };
  if (!fs_result) fail(std::move(fs_result.error()));

  ManifestScanResult manifest_scan;
  // The outcome has two layers: the outer error is the text of a task that threw, the inner one an
  // error the scan returned. The slot is awaited even after a failure, so the scan has delivered
  // before the error is returned.
  auto manifest_outcome = co_await runtime::async::Completion<TaskOutcome<PatcherResult<ManifestScanResult>>>::wait(manifest_slot);
  if (!manifest_outcome) {
    fail(PatcherError::invalid_state(fmt::format("Manifest scan task failed: {}", manifest_outcome.error())));
  } else if (!*manifest_outcome) {
    fail(std::move(manifest_outcome->error()));
  } else {
    manifest_scan = std::move(**manifest_outcome);
  }

  DatabaseScanResult database_scan;
  bool database_tolerated = false;
  auto database_outcome = co_await runtime::async::Completion<TaskOutcome<PatcherResult<DatabaseScanResult>>>::wait(database_slot);
  const std::string scan_db_context = PatchVerifierError{verifier_error::ScanDatabaseContents{}}.to_string();
  if (!database_outcome) {
    fail(PatcherError::invalid_state(fmt::format("Database scan task failed: {}", database_outcome.error())));
  } else if (!*database_outcome) {
    // The context goes on before the test, which is why is_cancellation looks beneath it. The
    // token is tested as well, since an earlier failure may have stopped this scan under some
    // other error.
    PatcherError wrapped = PatcherError::with_context(scan_db_context, std::move(database_outcome->error()));
    // A cancelled scan is cancellation, never a failure to tolerate.
    if (is_cancellation(wrapped) || token.is_cancelled()) {
      fail(PatcherError::cancelled());
    } else if (parameters.tolerate_scan_errors) {
      lg::error(kTarget, scan_db_context, {lg::field("message", scan_db_context), lg::field("error", wrapped.debug_string())});
      // database_scan stays empty from here on, and the flag keeps that emptiness out of the
      // snapshot.
      database_tolerated = true;
    } else {
      fail(std::move(wrapped));
    }
  } else {
    database_scan = std::move(**database_outcome);
  }

  // Stays empty when the check is off, when it finds nothing and when its failure is tolerated.
  ChunkConsistencyScanResult findings;
  if (consistency_slot) {
    const std::string context_text = PatchVerifierError{verifier_error::ScanChunkConsistency{}}.to_string();
    auto outcome = co_await runtime::async::Completion<TaskOutcome<PatcherResult<ChunkConsistencyScanResult>>>::wait(consistency_slot);
    if (!outcome) {
      fail(PatcherError::with_context(
          context_text, PatcherError::invalid_state(fmt::format("Chunk consistency scan task failed: {}", outcome.error()))));
    } else if (!*outcome) {
      if (is_cancellation(outcome->error()) || token.is_cancelled()) {
        fail(PatcherError::cancelled());
      } else {
        PatcherError wrapped = PatcherError::with_context(context_text, std::move(outcome->error()));
        if (parameters.tolerate_scan_errors) {
          lg::error(kTarget, context_text, {lg::field("message", context_text), lg::field("error", wrapped.debug_string())});
        } else {
          fail(std::move(wrapped));
        }
      }
    } else {
      findings = std::move(**outcome);
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  // The token may be cancelled although the scans succeeded; the classification is then not begun.
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());

  VerificationResult result;
  result.files = std::move(fs.files);
  result.directories = std::move(fs.directories);
  result.file_strings = std::move(fs.file_strings);
  result.directory_strings = std::move(fs.directory_strings);
  PathIdSet unknown_excluded;
  // Comes before the sorting, as it is given both lists to change.
  if (parameters.exclude_unknown_paths) {
    ExcludeUnknownPaths(manifest_scan.manifest_file_ids, manifest_scan.manifest_directory_ids,
                        database_scan.database_file_ids, database_scan.database_directory_ids, unknown_excluded,
                        result.files, result.directories, fs.directory_ids);
  }

  const Manifest* manifest =
      parameters.manifest && parameters.manifest->is_loaded() ? &parameters.manifest->manifest() : nullptr;
  std::unordered_map<std::uint16_t, ChunkingParameters> chunking_sets;
  // If a set id is repeated, its last entry counts.
  if (manifest != nullptr)
    for (const ChunkingParameterSet& s : manifest->chunking_parameters)
      chunking_sets.insert_or_assign(s.id, ChunkingParameters{s.min_chunk_size, s.chunk_size, s.version, s.max_chunk_size});

  // find_directory and report_of use binary search on such lists, which needs ascending unsigned
  // ids. ScanDatabase and ScanManifest already deliver theirs in order, and for a list in order
  // the call costs one pass of comparisons.
  sort_by_path_id(result.files);
  sort_by_path_id(result.directories);
  sort_by_path_id(database_scan.files);
  result.manifest_index = std::move(manifest_scan.selected_files);
  sort_by_path_id(result.manifest_index);

  PathIdSet classified_unknown;
  auto classified = classify(ClassifyInput{parameters, database_scan.files, database_scan.database_directory_ids,
                                           fs.directory_ids, findings, manifest, chunking_sets,
                                           unknown_exclude ? &*unknown_exclude : nullptr, token},
                             result, classified_unknown);
  if (!classified) co_return std::unexpected(std::move(classified.error()));

  // The excluded paths come from three places: the disk scan, the exclusion of unknown paths and
  // the classification.
  result.excluded_paths = std::move(fs.excluded_ids);
  result.excluded_paths.insert(unknown_excluded.begin(), unknown_excluded.end());
  result.excluded_paths.insert(classified_unknown.begin(), classified_unknown.end());
  result.exclusion_cpu_seconds = matcher.matching_seconds();
  lg::info(kTarget,
           fmt::format("Verification completed after {:.1f} secs with {} existing files ({} directories) and excluded {} "
                       "paths after {:.1f} CPU-secs",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                       result.files.size(), result.directories.size(), result.excluded_paths.size(),
                       result.exclusion_cpu_seconds));
  // The rows are moved out here, so this has to stay behind the last use of database_scan.files.
  // After a tolerated failure the list is empty and would pass for an empty database, so no
  // snapshot is kept then, nor for a result that is not clean.
  if (context.keep_database_snapshot && !database_tolerated && result.clean()) {
    result.database_snapshot = DatabaseSnapshot{
        parameters.database, std::make_shared<const std::vector<database::FileRow>>(std::move(database_scan.files))};
  }
  co_return result;
}

}  // namespace patcher::patch::verifier
