#include "patcher/patch/chunk_cache/storage.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "runtime/run_blocking.hpp"

namespace patcher::patch::chunk_cache {
namespace {

using runtime::CancellationToken;
using runtime::IoError;

constexpr const char* kReading = "reading chunk cache";
constexpr const char* kWriting = "writing chunk cache";
constexpr const char* kFlushing = "flushing chunk cache";

std::uint64_t advance(std::uint64_t offset, std::size_t n) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  return n > max - offset ? max : offset + n;
}

template <class T>
boost::asio::awaitable<StorageResult<T>> ready(StorageResult<T> value) {
  co_return value;
}

// Awaits the job; a job that could not deliver its result (stopped before it
// ran, threw, or was cancelled and drained) becomes TaskCancelled.
template <class T, class Job>
boost::asio::awaitable<StorageResult<T>> on_pool(runtime::BlockingPool& pool, CancellationToken token, Job job,
                                                 const char* context) {
  auto outcome = co_await runtime::run_blocking(pool, std::move(token), std::move(job));
  if (!outcome) co_return std::unexpected(PatchChunkCacheError{cache_error::TaskCancelled{context}});
  co_return std::move(*outcome);
}

PatchChunkCacheError read_failed(std::uint64_t offset, std::uint64_t len, IoError source) {
  return PatchChunkCacheError{cache_error::StorageRead{offset, len, std::move(source)}};
}

PatchChunkCacheError write_failed(std::uint64_t offset, std::uint64_t len, IoError source) {
  return PatchChunkCacheError{cache_error::StorageWrite{offset, len, std::move(source)}};
}

}  // namespace

std::expected<void, IoError> read_exact_at(FileIo& io, platform::File& file, std::uint64_t offset,
                                           std::span<std::uint8_t> dest) {
  while (!dest.empty()) {
    auto n = io.read_at(file, dest, offset);
    if (!n) {
      if (n.error().raw_os_error == EINTR) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) {
      return std::unexpected(
          IoError::custom(runtime::IoErrorKind::UnexpectedEof, "unexpected EOF while reading chunk cache"));
    }
    offset = advance(offset, *n);
    dest = dest.subspan(std::min(*n, dest.size()));
  }
  return {};
}

std::expected<void, IoError> write_all_at(FileIo& io, platform::File& file, std::uint64_t offset,
                                          std::span<const std::uint8_t> src) {
  while (!src.empty()) {
    auto n = io.write_at(file, src, offset);
    if (!n) {
      if (n.error().raw_os_error == EINTR) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0)
      return std::unexpected(IoError::custom(runtime::IoErrorKind::WriteZero, "failed to write chunk cache"));
    offset = advance(offset, *n);
    src = src.subspan(std::min(*n, src.size()));
  }
  return {};
}

// The end of the blocks set aside so far. A write reaching past it sets
// aside the next steps first; a failure (no support, a full disk) is left
// to the write itself to report.
struct FileStorage::Allocation {
  std::mutex mutex;
  std::uint64_t end = 0;

  // The range is claimed under the lock and set aside after it, so no
  // writer waits for another's system call.
  void cover(FileIo& io, platform::File& file, std::uint64_t offset, std::size_t len) {
    const std::uint64_t want = advance(offset, len);
    std::uint64_t from = 0, to = 0;
    {
      std::lock_guard lock(mutex);
      if (want <= end) return;
      const std::uint64_t steps = want / kAllocationStep + 1;
      from = end;
      to = steps > std::numeric_limits<std::uint64_t>::max() / kAllocationStep ? want : steps * kAllocationStep;
      end = to;
    }
    (void)io.allocate(file, from, to - from);
  }
};

FileStorage::FileStorage(std::shared_ptr<CacheFile> file, runtime::BlockingPool& pool, CancellationToken token,
                         std::shared_ptr<FileIo> io)
    : file_(std::move(file)),
      allocation_(std::make_shared<Allocation>()),
      pool_(&pool),
      token_(std::move(token)),
      io_(std::move(io)) {}

// The jobs are built here, in plain functions, and handed to the coroutine
// whole: each holds its own reference to the file and the I/O interface.

boost::asio::awaitable<StorageResult<SharedBytes>> FileStorage::read_at(std::uint64_t offset, std::uint64_t len) {
  if (len == 0) return ready<SharedBytes>(std::make_shared<const Bytes>());
  auto job = [file = file_, io = io_, offset, len](CancellationToken) -> StorageResult<SharedBytes> {
    auto buffer = std::make_shared<Bytes>(len);
    if (auto r = read_exact_at(*io, file->file(), offset, *buffer); !r)
      return std::unexpected(read_failed(offset, len, r.error()));
    return SharedBytes(std::move(buffer));
  };
  return on_pool<SharedBytes>(*pool_, token_, std::move(job), kReading);
}

boost::asio::awaitable<StorageResult<void>> FileStorage::read_into(std::uint64_t offset, std::span<std::uint8_t> dest) {
  if (dest.empty()) return ready<void>({});
  // A failure names the whole range asked for, however much of it was in memory.
  const std::uint64_t asked_offset = offset, asked_len = dest.size();
  // Chunks are read back soon after they were stored, mostly still in the
  // page cache: copying them here costs less than the two thread hops of a
  // pool job. What is not in memory is read on the pool.
  if (!token_.is_cancelled()) {
    const auto n = std::min(io_->read_in_memory_at(file_->file(), dest, offset), dest.size());
    if (n == dest.size()) return ready<void>({});
    offset = advance(offset, n);
    dest = dest.subspan(n);
  }
  auto job = [file = file_, io = io_, offset, dest, asked_offset, asked_len](CancellationToken) -> StorageResult<void> {
    if (auto r = read_exact_at(*io, file->file(), offset, dest); !r)
      return std::unexpected(read_failed(asked_offset, asked_len, r.error()));
    return {};
  };
  return on_pool<void>(*pool_, token_, std::move(job), kReading);
}

boost::asio::awaitable<StorageResult<void>> FileStorage::write_at(std::uint64_t offset, SharedBytes data) {
  auto job = [file = file_, io = io_, allocation = allocation_, offset,
              data = std::move(data)](CancellationToken) -> StorageResult<void> {
    if (!data) return {};
    allocation->cover(*io, file->file(), offset, data->size());
    if (auto r = write_all_at(*io, file->file(), offset, *data); !r)
      return std::unexpected(write_failed(offset, data->size(), r.error()));
    return {};
  };
  return on_pool<void>(*pool_, token_, std::move(job), kWriting);
}

boost::asio::awaitable<StorageResult<void>> FileStorage::write_from_slice(std::uint64_t offset,
                                                                          std::span<const std::uint8_t> data) {
  if (data.empty()) return ready<void>({});
  auto job = [file = file_, io = io_, allocation = allocation_, offset, data](CancellationToken) -> StorageResult<void> {
    allocation->cover(*io, file->file(), offset, data.size());
    if (auto r = write_all_at(*io, file->file(), offset, data); !r)
      return std::unexpected(write_failed(offset, data.size(), r.error()));
    return {};
  };
  return on_pool<void>(*pool_, token_, std::move(job), kWriting);
}

boost::asio::awaitable<StorageResult<void>> FileStorage::flush() {
  auto job = [file = file_, io = io_](CancellationToken) -> StorageResult<void> {
    if (auto r = io->sync(file->file()); !r) {
      return std::unexpected(PatchChunkCacheError{cache_error::StorageFlush{std::move(r.error())}});
    }
    return {};
  };
  return on_pool<void>(*pool_, token_, std::move(job), kFlushing);
}

}  // namespace patcher::patch::chunk_cache
