#pragma once
// PatchRechunker: turns one file on disk back into the chunk rows the patch
// database keeps for it, by cutting its current bytes with the chunker under
// the file's chunking parameters.
//
// ChunkFile is blocking work: it runs on the blocking thread of its rechunk
// job, which it holds for the whole file (including the waits between open
// attempts, which end early on cancellation). The context is shared
// read-only by all jobs of one rechunk phase; the request belongs to one job.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "patcher-chunker/chunker/source.hpp"
#include "patcher/patch/database/rows.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/repairer/retry_policy.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::repairer {

using JobInterface = std::function<void()>;

struct RechunkContext {
  IoRetryPolicy retry;
  std::string install_root;
  // Where the files are read; outlives the jobs.
  platform::FileSystem* file_system = &platform::posix_file_system();
  runtime::CancellationToken token;
  std::shared_ptr<events::EventEmitter> event_emitter;
  std::shared_ptr<const JobInterface> job_interface;
};

struct RechunkRequest {
  std::string path;  // install-relative, "/" separators
  runtime::CancellationToken token;
  std::uint32_t min_chunk_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t max_chunk_size = 0;
  std::uint8_t chunking_version = 0;
  std::uint8_t file_type = 0;
  std::shared_ptr<const RechunkContext> context;
  std::shared_ptr<events::EventEmitter> event_emitter;
  std::uint64_t index = 0;
  std::int64_t path_id = 0;
  bool is_link = false;
};

// The chunker's source over an open file (borrowed): reads are
// served from a window of `buffer_size` bytes, refilled by one positioned
// read on a miss; reads larger than the window go straight to the file.
class BufferedReadSource final : public patcher_chunker::PatchChunkerSource {
 public:
  BufferedReadSource(platform::File& file, std::size_t buffer_size) : file_(file), buffer_(buffer_size) {}
  BufferedReadSource(const BufferedReadSource&) = delete;
  BufferedReadSource& operator=(const BufferedReadSource&) = delete;

  std::expected<void, patcher_chunker::PatchChunkerError> read_at(std::uint64_t offset,
                                                                  std::span<std::uint8_t> out) override;
  std::size_t buffer_size() const { return buffer_.size(); }
  // How many positioned reads reached the file so far.
  std::uint64_t file_reads() const;

 private:
  mutable std::mutex mutex_;
  platform::File& file_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t window_start_ = 0;
  std::uint64_t window_len_ = 0;
  std::uint64_t file_reads_ = 0;
};

// The read window of a file with this largest chunk size: at least 4 MiB.
std::size_t rechunk_window_size(std::uint32_t max_chunk_size);

// The chunker's error as a patcher error, layer by layer.
PatcherError patcher_error_from_chunker(const patcher_chunker::PatchChunkerError& error);

struct PatchRechunker {
  // The file's rows in file order, all with the path id of request.path.
  static PatcherResult<std::vector<database::ChunkRow>> ChunkFile(const RechunkContext& context,
                                                                  const RechunkRequest& request);
};

}  // namespace patcher::patch::repairer
