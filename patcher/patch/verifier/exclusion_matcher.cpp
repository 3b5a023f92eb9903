#include "patcher/patch/verifier/exclusion_matcher.hpp"

#include <chrono>

#include <fmt/format.h>

#include "patcher/patch/verifier/log_target.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::verifier {
namespace lg = runtime::log;

namespace {

PatcherError retrieve_failed() {
  return PatcherError::invalid_state(PatchVerifierError{verifier_error::RetrieveMatchResult{}}.to_string());
}
}  // namespace

PatcherResult<ExclusionMatcher> ExclusionMatcher::BuildFromInputPaths(const std::vector<std::string>& patterns,
                                                                      runtime::BlockingPool& pool) {
  lg::Span span(lg::Level::Info, kTarget, "PatchVerifier::ExclusionMatcher::BuildFromInputPaths",
                {lg::field("category", "cpu")});
  if (patterns.empty())
    return ExclusionMatcher(std::make_shared<const matcher::PatchMatcher>(std::vector<matcher::CompiledGlob>{}), pool);
  std::vector<matcher::CompiledGlob> globs = matcher::compile_patterns_lenient(patterns, "patcher::matcher");
  if (globs.size() != patterns.size())
    return std::unexpected(
        PatcherError::invalid_state(PatchVerifierError{verifier_error::ParseExcludePatterns{}}.to_string()));
  return ExclusionMatcher(std::make_shared<const matcher::PatchMatcher>(std::move(globs)), pool);
}

void ExclusionMatcher::push(MatchCandidate candidate) {
  // Without patterns nothing can match and IsMatched answers false without
  // a batch: matching each path on the pool would be work for nothing.
  if (!has_patterns()) return;
  pending_batch_.push_back(std::move(candidate));
  if (pending_batch_.size() >= kBatchSize) SubmitFileMatchingBatch();
}

BatchMatchResult match_files(std::vector<MatchCandidate> candidates, const matcher::PatchMatcher& patterns,
                             std::uint64_t tag) {
  lg::Span span(lg::Level::Info, kTarget, "PatchVerifier::ExclusionMatcher::MatchFiles",
                {lg::field("category", "cpu"), lg::field("batch_tag", tag)});
  BatchMatchResult result;
  result.batch_tag = tag;
  const auto start = std::chrono::steady_clock::now();
  for (const MatchCandidate& c : candidates)
    (patterns.MatchGlobPattern(std::string_view(c.path)) ? result.matched : result.unmatched).push_back(c.path_id);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.elapsed_seconds = elapsed.count() > 0 ? std::chrono::duration<double>(elapsed).count() : 0.0;
  return result;
}

void ExclusionMatcher::SubmitFileMatchingBatch() {
  if (pending_batch_.empty()) return;
  lg::Span span(lg::Level::Info, kTarget, "PatchVerifier::ExclusionMatcher::SubmitFileMatchingBatch",
                {lg::field("category", "cpu")});
  const std::uint64_t tag = next_batch_tag_++;
  std::vector<MatchCandidate> candidates = std::move(pending_batch_);
  pending_batch_ = {};
  auto slot = std::make_shared<runtime::async::Completion<Delivery>>();
  // The guard delivers "no result" when the job is dropped without running
  // (the pool aborted it), so no waiter hangs on it.
  struct Sender {
    Slot slot;
    Sender(Slot s) : slot(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (slot) slot->set(Delivery{});
    }
  };
  auto job = [candidates = std::move(candidates), patterns = patterns_, tag, sender = Sender(slot),
              ctx = lg::current()]() mutable {
    lg::ContextGuard guard(ctx);
    sender.slot->set(Delivery{false, match_files(std::move(candidates), *patterns, tag)});
  };
  (void)pool_->spawn(std::move(job));
  pending_results_.push_back(std::move(slot));
}

boost::asio::awaitable<PatcherResult<bool>> ExclusionMatcher::IsMatched(std::int64_t path_id,
                                                                          runtime::CancellationToken token) {
  lg::Span span(lg::Level::Trace, kTarget, "PatchVerifier::ExclusionMatcher::IsMatched",
                {lg::field("category", "cpu"), lg::field("path_id", path_id)});
  if (!has_patterns()) co_return false;
  while (true) {
    if (matched_ids_.contains(path_id)) co_return true;
    if (unmatched_ids_.contains(path_id)) co_return false;
    if (pending_results_.empty()) co_return std::unexpected(retrieve_failed());
    // Checked before taking a batch: a token already cancelled must answer
    // Cancelled even when the batch has finished by now.
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    Slot slot = std::move(pending_results_.front());
    pending_results_.pop_front();
    Delivery delivery;
    {
      auto registration = token.on_cancel([slot] { slot->set(Delivery{true, std::nullopt}); });
      delivery = co_await runtime::async::Completion<Delivery>::wait(slot);
    }
    if (delivery.cancelled) co_return std::unexpected(PatcherError::cancelled());
    if (!delivery.result) co_return std::unexpected(retrieve_failed());
    for (std::int64_t id : delivery.result->matched) matched_ids_.insert(id);
    for (std::int64_t id : delivery.result->unmatched) unmatched_ids_.insert(id);
    matching_seconds_ += delivery.result->elapsed_seconds;
  }
}

void ExcludeUnknownPaths(const PathIdSet& manifest_file_ids, const PathIdSet& manifest_directory_ids,
                         const PathIdSet& database_file_ids, const PathIdSet& database_directory_ids,
                         PathIdSet& excluded, std::vector<ScannedFile>& files,
                         std::vector<ScannedDirectory>& directories, PathIdSet& directory_ids) {
  lg::Span span(lg::Level::Info, kTarget, "PatchVerifier::ExcludeUnknownPaths", {lg::field("category", "cpu")});
  auto known = [](const PathIdSet& a, const PathIdSet& b, std::int64_t id) { return a.contains(id) || b.contains(id); };
  PathIdSet visited;
  visited.reserve(directories.size());
  std::size_t unknown_files = 0;
  std::erase_if(files, [&](const ScannedFile& f) {
    if (known(manifest_file_ids, database_file_ids, f.path_id)) return false;
    excluded.insert(f.path_id);
    if (f.parent_id != 0) release_directory_chain(f.parent_id, directories, visited, directory_ids);
    ++unknown_files;
    return true;
  });
  // The ancestor walks search the list as it was; drop directories afterwards.
  std::vector<bool> unknown(directories.size(), false);
  std::size_t unknown_directories = 0;
  for (std::size_t i = 0; i < directories.size(); ++i) {
    const ScannedDirectory& d = directories[i];
    if (known(manifest_directory_ids, database_directory_ids, d.path_id)) continue;
    excluded.insert(d.path_id);
    directory_ids.erase(d.path_id);
    if (d.parent_id != 0) release_directory_chain(d.parent_id, directories, visited, directory_ids);
    unknown[i] = true;
    ++unknown_directories;
  }
  std::size_t at = 0;
  std::erase_if(directories, [&](const ScannedDirectory&) { return unknown[at++]; });
  lg::info(kTarget, fmt::format("Excluded {} unknown files and {} unknown directories", unknown_files,
                                unknown_directories));
}

}  // namespace patcher::patch::verifier
