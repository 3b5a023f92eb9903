#pragma once
// The file-system scan: walks the install root level by level through the
// parallel directory reader, corrects path case when asked, records every
// file, link and directory, and drops what the exclusion patterns cover.
// Reads no file content.

#include <utility>  // before the asio headers, which use std::exchange
#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/verifier/exclusion_matcher.hpp"
#include "patcher/patch/verifier/listing_ahead.hpp"
#include "patcher/patch/verifier/verify_types.hpp"

namespace patcher::patch::verifier {

// The six containers the scan fills; owned by the verification.
struct FileSystemScanOutput {
  std::vector<std::string> file_strings;
  std::vector<std::string> directory_strings;
  std::vector<ScannedFile> files;
  std::vector<ScannedDirectory> directories;
  PathIdSet directory_ids;
  PathIdSet excluded_ids;
};

struct FileSystemScanEnv {
  runtime::BlockingPool& pool;
  std::shared_ptr<platform::DirectoryLister> lister;
  std::shared_ptr<events::EventEmitter> emitter;  // may be null
  std::atomic<std::uint64_t>& rename_counter;
  // The install listed ahead (its listing ended), or null: a directory it
  // holds is read from it on the scan's thread, without a hop to the pool.
  std::shared_ptr<ListingAhead> listed_ahead = nullptr;
};

// A file time turned into the scan's timestamp: 0 before 1970, clamped to
// the largest signed value.
std::int64_t scan_timestamp(std::uint64_t file_time);

boost::asio::awaitable<PatcherResult<void>> ScanFileSystem(runtime::CancellationToken token,
                                                           const VerifyParameters& parameters,
                                                           ExclusionMatcher& matcher, FileSystemScanEnv env,
                                                           FileSystemScanOutput& out);

}  // namespace patcher::patch::verifier
