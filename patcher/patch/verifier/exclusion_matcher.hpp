#pragma once
// ExclusionMatcher: which paths under the install root the caller's exclusion
// patterns cover. The file-system scan pushes candidates, hands each full
// batch of 256 to a matching job on the blocking pool while it walks on, and
// asks for single answers afterwards; answers are merged into two id sets, in
// submission order, so each path is matched once.
//
// Owned by one verification and used by one task at a time; the matching jobs
// share only the read-only PatchMatcher. Borrows the blocking pool, which must
// outlive it. Dropping the matcher discards results still in flight.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/matcher/patch_matcher.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/verifier/scan_string_table.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::verifier {

struct MatchCandidate {
  std::string path;
  std::int64_t parent_id = 0;
  std::int64_t path_id = 0;
};

struct BatchMatchResult {
  std::vector<std::int64_t> matched;
  std::vector<std::int64_t> unmatched;
  std::uint64_t batch_tag = 0;
  double elapsed_seconds = 0;
};

class ExclusionMatcher {
 public:
  static constexpr std::size_t kBatchSize = 256;

  // Compiles every pattern (each failure is logged); any failure gives
  // InvalidState "Error parsing exclude patterns".
  static PatcherResult<ExclusionMatcher> BuildFromInputPaths(const std::vector<std::string>& patterns,
                                                             runtime::BlockingPool& pool);

  ExclusionMatcher(ExclusionMatcher&&) noexcept = default;
  ExclusionMatcher& operator=(ExclusionMatcher&&) noexcept = default;
  ExclusionMatcher(const ExclusionMatcher&) = delete;
  ExclusionMatcher& operator=(const ExclusionMatcher&) = delete;

  const std::shared_ptr<const matcher::PatchMatcher>& patterns() const { return patterns_; }
  bool has_patterns() const { return patterns_->size() > 0; }

  // Appends a candidate (none without patterns); submits the batch when it
  // reaches 256.
  void push(MatchCandidate candidate);
  // Hands the pending candidates (if any) to a matching job.
  void SubmitFileMatchingBatch();
  // Whether the path is excluded. Merges queued results in order until the
  // id is answered; an id never submitted fails with "Error retrieving match
  // result".
  boost::asio::awaitable<PatcherResult<bool>> IsMatched(std::int64_t path_id, runtime::CancellationToken token);

  double matching_seconds() const { return matching_seconds_; }
  std::uint64_t batches_submitted() const { return next_batch_tag_; }
  std::size_t pending_size() const { return pending_batch_.size(); }

 private:
  // A batch result, or none when the job ended without one; Cancelled when
  // the waiter's token fired first.
  struct Delivery {
    bool cancelled = false;
    std::optional<BatchMatchResult> result;
  };
  using Slot = std::shared_ptr<runtime::async::Completion<Delivery>>;

  ExclusionMatcher(std::shared_ptr<const matcher::PatchMatcher> patterns, runtime::BlockingPool& pool)
      : patterns_(std::move(patterns)), pool_(&pool) {}

  std::vector<MatchCandidate> pending_batch_;
  std::deque<Slot> pending_results_;
  std::shared_ptr<const matcher::PatchMatcher> patterns_;
  runtime::BlockingPool* pool_;
  PathIdSet matched_ids_;
  PathIdSet unmatched_ids_;
  std::uint64_t next_batch_tag_ = 0;
  double matching_seconds_ = 0;
};

// Matches one batch (the body of a matching job).
BatchMatchResult match_files(std::vector<MatchCandidate> candidates, const matcher::PatchMatcher& patterns,
                             std::uint64_t tag);

// Drops from the scan result every file and directory that neither the
// manifest nor the database knows, recording them in `excluded`.
void ExcludeUnknownPaths(const PathIdSet& manifest_file_ids, const PathIdSet& manifest_directory_ids,
                         const PathIdSet& database_file_ids, const PathIdSet& database_directory_ids,
                         PathIdSet& excluded, std::vector<ScannedFile>& files,
                         std::vector<ScannedDirectory>& directories, PathIdSet& directory_ids);

}  // namespace patcher::patch::verifier
