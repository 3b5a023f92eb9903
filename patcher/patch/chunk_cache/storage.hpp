#pragma once
// ChunkCacheStorage moves byte ranges between memory and the chunk cache's
// temporary file; it knows nothing of chunks. FileStorage is the real one:
// each operation is one job on the blocking pool doing positional I/O,
// except that read_into first copies what the page cache holds on the
// calling thread, without waiting for the device.
//
// Memory lent to read_into and write_from_slice: the storage relies on the
// operation waiting for its job, never on a copy. An operation completes
// only after its job has returned or was stopped before it started; on
// cancellation run_blocking's drain holds the completion back until the job
// is done, and the awaiting coroutine is resumed by that completion alone,
// so it can neither go on nor be torn down while the job still touches the
// caller's memory. Owned buffers (read_at, write_at) are held by the job.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/chunk_cache/cache_file.hpp"
#include "patcher/patch/chunk_cache/file_io.hpp"
#include "patcher/patch/chunk_cache/chunk_cache_error.hpp"
#include "patcher-download/io/bytes.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::chunk_cache {

// Read buffers are filled by the read itself, so they are never zero-filled
// first; downloaded chunks come in the same type and are stored without a copy.
using Bytes = patcher_download::ByteVector;
using SharedBytes = std::shared_ptr<const Bytes>;

template <class T>
using StorageResult = std::expected<T, PatchChunkCacheError>;

class ChunkCacheStorage {
 public:
  virtual ~ChunkCacheStorage() = default;
  // Exactly `len` bytes from `offset`, as a new shared buffer.
  virtual boost::asio::awaitable<StorageResult<SharedBytes>> read_at(std::uint64_t offset, std::uint64_t len) = 0;
  // Fills all of `dest`; it must stay valid and untouched until completion.
  virtual boost::asio::awaitable<StorageResult<void>> read_into(std::uint64_t offset, std::span<std::uint8_t> dest) = 0;
  // Writes all of `data`; the operation keeps its own reference.
  virtual boost::asio::awaitable<StorageResult<void>> write_at(std::uint64_t offset, SharedBytes data) = 0;
  // Writes all of `data`, lent like the destination of read_into.
  virtual boost::asio::awaitable<StorageResult<void>> write_from_slice(std::uint64_t offset,
                                                                       std::span<const std::uint8_t> data) = 0;
  // Asks the system to put buffered data on the device.
  virtual boost::asio::awaitable<StorageResult<void>> flush() = 0;
};

// The blocking pool must outlive every operation. Operations are safe to run
// concurrently on disjoint ranges. Cancelling `token` fails pending and later
// operations with TaskCancelled (after their running jobs have returned).
class FileStorage final : public ChunkCacheStorage {
 public:
  FileStorage(std::shared_ptr<CacheFile> file, runtime::BlockingPool& pool, runtime::CancellationToken token,
              std::shared_ptr<FileIo> io = system_file_io());

  boost::asio::awaitable<StorageResult<SharedBytes>> read_at(std::uint64_t offset, std::uint64_t len) override;
  boost::asio::awaitable<StorageResult<void>> read_into(std::uint64_t offset, std::span<std::uint8_t> dest) override;
  boost::asio::awaitable<StorageResult<void>> write_at(std::uint64_t offset, SharedBytes data) override;
  boost::asio::awaitable<StorageResult<void>> write_from_slice(std::uint64_t offset,
                                                               std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<StorageResult<void>> flush() override;

  const std::shared_ptr<CacheFile>& file() const { return file_; }

 private:
  // How far ahead of the writes the file's blocks are set aside: the cache
  // grows at its end, and a write there then only fills blocks that exist.
  struct Allocation;
  static constexpr std::uint64_t kAllocationStep = 64ull << 20;

  std::shared_ptr<CacheFile> file_;
  std::shared_ptr<Allocation> allocation_;
  runtime::BlockingPool* pool_;
  runtime::CancellationToken token_;
  std::shared_ptr<FileIo> io_;
};

// The loops under the operations: they continue after short transfers and
// fail on an early end of file (reads) or a transfer of nothing (writes).
std::expected<void, runtime::IoError> read_exact_at(FileIo& io, platform::File& file, std::uint64_t offset,
                                                    std::span<std::uint8_t> dest);
std::expected<void, runtime::IoError> write_all_at(FileIo& io, platform::File& file, std::uint64_t offset,
                                                   std::span<const std::uint8_t> src);

}  // namespace patcher::patch::chunk_cache
