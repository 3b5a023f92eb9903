/*
 * Keeps patch chunks in a backing storage and records in an index where each one lies. A write
 * reserves space in the index, sends the bytes to storage, then completes or abandons the
 * reservation; a read looks up the entry and fetches its range. The mutex guards the index alone
 * and is released before a coroutine waits on storage. Public calls capture the log context and a
 * shared pointer to the cache at once, then pass both to coroutines that do the work later.
 */
#include "patcher/patch/chunk_cache/cache.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "patcher/patch/chunk_cache/cache_file.hpp"
#include "runtime/run_blocking.hpp"

namespace patcher::patch::chunk_cache {
namespace {

namespace log = runtime::log;
using runtime::IoError;

// A span that is made current only around the synchronous steps of an
// operation: a Span object may not live across an await, as the coroutine
// can resume on another thread.
log::Context span_context(std::string name, std::vector<log::Field> fields) {
  // The context is taken while the span is still alive, and the span ends on return. Callers carry
  // the returned context into their coroutine instead of the span itself.
  log::Span span(log::Level::Info, kLogTarget, std::move(name), std::move(fields));
  return log::current();
}

log::Context chunk_span(std::string name, std::int64_t chunk_id) {
  return span_context(std::move(name), {log::Field{"chunk_id", chunk_id_hex(chunk_id)}});
}

PatcherError cache_error_of(PatchChunkCacheError e) { return PatcherError::ChunkCache{std::move(e)}; }

using CreationResult = std::expected<std::shared_ptr<CacheFile>, PatchChunkCacheError>;

// The directory and the file, on a blocking thread. Built outside the
// coroutine on purpose (captures in coroutine frames are miscompiled by some
// compilers).
auto creation_job(log::Context ctx, platform::FileSystem& fs, std::optional<std::filesystem::path> requested) {
  // The path and log context are owned by the job, but the file system is held by reference and
  // must outlive it. The job ignores the cancellation token it is handed.
  return [ctx = std::move(ctx), &fs, requested = std::move(requested)](runtime::CancellationToken) -> CreationResult {
    log::ContextGuard guard(ctx);
    std::error_code ec;
    // The error code can only be set by the temporary directory lookup; with a requested directory
    // that call is not made and the code stays clear.
    std::filesystem::path directory = requested ? *requested : std::filesystem::temp_directory_path(ec);
    if (ec) {
      return std::unexpected(
          PatchChunkCacheError{cache_error::CreateCacheDirectory{directory, IoError::from_errno(ec.value())}});
    }
    if (auto made = platform::create_directories(fs, directory); !made) {
      return std::unexpected(PatchChunkCacheError{cache_error::CreateCacheDirectory{directory, std::move(made.error())}});
    }
    // A file in the folder's place is the folder's failure, not the cache file's.
    if (auto status = fs.symlink_status(directory);
        status && status->kind != platform::EntryKind::Directory && status->kind != platform::EntryKind::Symlink) {
      // Reached when directory creation reported no error, so there is no system error to pass on
      // and ENOTDIR is supplied. Symlinks are let through because symlink_status describes the
      // link itself, not the directory it may point to.
      return std::unexpected(
          PatchChunkCacheError{cache_error::CreateCacheDirectory{directory, IoError::from_errno(ENOTDIR)}});
    }
    // Files of runs that were killed are never deleted otherwise.
    const auto stale = remove_stale_cache_files(fs, directory);
    if (!stale.empty()) {
      log::info(kLogTarget, fmt::format("Removed {} stale chunk cache files in {}", stale.size(), directory.string()));
    }
    // Runs after the stale files are removed, so that sweep cannot come across the file made for
    // this run.
    auto file = CacheFile::create_in(fs, directory);
    if (!file) return std::unexpected(PatchChunkCacheError{cache_error::CreateCacheFile{directory, file.error()}});
    return std::move(*file);
  };
}

using Created = PatcherResult<std::shared_ptr<PatchChunkCache>>;

boost::asio::awaitable<Created> create_cache(log::Context ctx, runtime::BlockingPool& pool, platform::FileSystem& fs,
                                             std::optional<std::filesystem::path> requested,
                                             runtime::CancellationToken token) {
  // The requested path is copied into the job, not moved, because it is needed again when the
  // cache object is built at the end.
  auto job = creation_job(std::move(ctx), fs, requested);
  // The outcome has two layers: the outer one tells whether the job delivered a result, the inner
  // one whether creating the directory and file worked. Both have to be checked before the file is
  // unwrapped.
  auto outcome = co_await runtime::run_blocking(pool, token, std::move(job));
  // A drained job's file (if it made one) was deleted with its result.
  if (!outcome) co_return std::unexpected(cache_error_of({cache_error::TaskCancelled{"creating chunk cache"}}));
  if (!*outcome) co_return std::unexpected(cache_error_of(std::move(outcome->error())));
  auto file = std::move(**outcome);
  // Must be read before the file is moved into the storage on the next line. It serves as the
  // cache directory when the caller named none.
  auto directory = file->path().parent_path();
  auto storage = std::make_shared<FileStorage>(std::move(file), pool, std::move(token));
  co_return PatchChunkCache::with_storage(requested ? *requested : std::move(directory), std::move(storage));
}

}  // namespace

// Gives 16 upper-case hex digits with leading zeros: 255 becomes 00000000000000FF. The cast to
// unsigned avoids a minus sign, so -1 becomes FFFFFFFFFFFFFFFF.
std::string chunk_id_hex(std::int64_t chunk_id) { return fmt::format("{:016X}", static_cast<std::uint64_t>(chunk_id)); }

// The algorithm and is_compressed fields are fixed values here and are not derived from the chunk.
log::Context write_span(std::string name, std::int64_t chunk_id, std::size_t data_len,
                        std::uint32_t uncompressed_size) {
  return span_context(std::move(name),
                      {log::field("uncompressed_size", uncompressed_size), log::field("algorithm", 0),
                       log::field("is_compressed", false), log::Field{"chunk_id", chunk_id_hex(chunk_id)},
                       log::field("data_len", data_len)});
}

boost::asio::awaitable<Created> PatchChunkCache::create(runtime::BlockingPool& pool, platform::FileSystem& fs,
                                                        std::optional<std::filesystem::path> directory,
                                                        runtime::CancellationToken token) {
  // Built before the directory is moved into the coroutine below, and at call time, so the span
  // hangs under the caller's context and not under that of whichever thread later resumes.
  auto ctx = span_context("PatchChunkCache::new", {log::Field{"path", directory ? directory->string() : ""}});
  return create_cache(std::move(ctx), pool, fs, std::move(directory), std::move(token));
}

std::shared_ptr<PatchChunkCache> PatchChunkCache::with_storage(std::filesystem::path directory,
                                                               std::shared_ptr<ChunkCacheStorage> storage) {
  // Shared ownership is required: the asynchronous operations call shared_from_this, which only
  // works on an object held by a shared_ptr.
  return std::make_shared<PatchChunkCache>(Private{}, std::move(directory), std::move(storage));
}

PatchChunkCache::PatchChunkCache(Private, std::filesystem::path directory, std::shared_ptr<ChunkCacheStorage> storage)
    : directory_(std::move(directory)), storage_(std::move(storage)) {}

// The answer holds only for the moment of the lookup, since another thread may change the index as
// soon as the lock is released.
bool PatchChunkCache::contains(std::int64_t chunk_id) const {
  log::Span span(log::Level::Info, kLogTarget, "PatchChunkCache::contains", {{"chunk_id", chunk_id_hex(chunk_id)}});
  std::lock_guard lock(mutex_);
  return index_.contains(chunk_id);
}

void PatchChunkCache::pin_chunk(std::int64_t chunk_id) {
  log::Span span(log::Level::Info, kLogTarget, "PatchChunkCache::pin_chunk", {{"chunk_id", chunk_id_hex(chunk_id)}});
  std::lock_guard lock(mutex_);
  index_.pin(chunk_id);
}

void PatchChunkCache::unpin_chunk(std::int64_t chunk_id) {
  log::Span span(log::Level::Info, kLogTarget, "PatchChunkCache::unpin_chunk", {{"chunk_id", chunk_id_hex(chunk_id)}});
  std::lock_guard lock(mutex_);
  index_.unpin(chunk_id);
}

// Changes the index only; no storage operation is started here.
void PatchChunkCache::evict_chunk(std::int64_t chunk_id) {
  log::Span span(log::Level::Info, kLogTarget, "PatchChunkCache::evict_chunk", {{"chunk_id", chunk_id_hex(chunk_id)}});
  std::lock_guard lock(mutex_);
  index_.evict(chunk_id);
}

std::uint64_t PatchChunkCache::cached_bytes() const {
  std::lock_guard lock(mutex_);
  return index_.stored_bytes();
}

// Returns a copy made under the lock, so the caller can examine it at leisure without blocking
// writers, but it does not follow later changes.
ChunkCacheIndex PatchChunkCache::index_snapshot() const {
  std::lock_guard lock(mutex_);
  return index_;
}

// First step of a write. An empty result means there is nothing to write, and the callers treat
// that as success. A reservation that is returned must later be completed or abandoned, whichever
// way the storage write ends.
std::optional<ChunkReservation> PatchChunkCache::reserve(std::int64_t chunk_id, std::uint64_t size,
                                                         std::uint32_t uncompressed_size) {
  std::lock_guard lock(mutex_);
  return index_.reserve(chunk_id, size, uncompressed_size);
}

// Last step of a single write: the reservation is completed only after storage has reported
// success. On failure it is abandoned before the error is passed on, so no reservation is left
// open.
PatcherResult<void> PatchChunkCache::finish_write(const ChunkReservation& reservation, StorageResult<void> written) {
  std::lock_guard lock(mutex_);
  if (!written) {
    index_.abandon(reservation);
    return std::unexpected(cache_error_of(std::move(written.error())));
  }
  index_.complete(reservation);
  return {};
}

// Hands out a copy of the entry, so the storage read that follows needs neither the lock nor a
// reference into the index.
std::optional<ChunkCacheEntry> PatchChunkCache::find(std::int64_t chunk_id) const {
  std::lock_guard lock(mutex_);
  return index_.find(chunk_id);
}

// Not a coroutine: the context is current just while the storage function is called, and the guard
// is gone before the returned operation is awaited. Awaiting in here would carry the guard across
// a possible change of thread.
boost::asio::awaitable<StorageResult<void>> PatchChunkCache::start_write(const log::Context& ctx, std::uint64_t offset,
                                                                         SharedBytes data) {
  log::ContextGuard guard(ctx);
  return storage_->write_at(offset, std::move(data));
}

// The bytes are borrowed, so they must stay valid and unchanged until the returned operation has
// finished.
boost::asio::awaitable<StorageResult<void>> PatchChunkCache::start_write(const log::Context& ctx, std::uint64_t offset,
                                                                         std::span<const std::uint8_t> data) {
  log::ContextGuard guard(ctx);
  return storage_->write_from_slice(offset, data);
}

boost::asio::awaitable<StorageResult<SharedBytes>> PatchChunkCache::start_read(const log::Context& ctx,
                                                                               const ChunkCacheEntry& entry) {
  log::ContextGuard guard(ctx);
  return storage_->read_at(entry.offset, entry.size);
}

boost::asio::awaitable<StorageResult<void>> PatchChunkCache::start_read(const log::Context& ctx,
                                                                        const ChunkCacheEntry& entry,
                                                                        std::span<std::uint8_t> dest) {
  log::ContextGuard guard(ctx);
  // The destination must hold at least entry.size bytes, as first() has undefined behaviour
  // otherwise; read_borrowed checks this beforehand. With a 100-byte buffer and a 64-byte entry,
  // only the first 64 bytes are offered to storage.
  return storage_->read_into(entry.offset, dest.first(entry.size));
}

// The public operations capture the caller's log context when they are
// called; the coroutines below run later, possibly on another thread.

boost::asio::awaitable<PatcherResult<void>> PatchChunkCache::write_chunk(std::int64_t chunk_id, SharedBytes data,
                                                                         std::uint32_t uncompressed_size) {
  // The shared pointer goes into the coroutine's frame and keeps the cache alive until the write
  // ends, even if the caller drops its own pointer meanwhile.
  return write_owned(shared_from_this(), log::current(), chunk_id, std::move(data), uncompressed_size);
}

boost::asio::awaitable<PatcherResult<void>> PatchChunkCache::write_chunk_from_slice(std::int64_t chunk_id,
                                                                                    std::span<const std::uint8_t> data,
                                                                                    std::uint32_t uncompressed_size) {
  // Only the span is passed on, not the bytes. The caller's buffer has to outlive the whole
  // awaited operation, including the time before the coroutine starts.
  return write_borrowed(shared_from_this(), log::current(), chunk_id, data, uncompressed_size);
}

boost::asio::awaitable<std::vector<PatcherResult<void>>> PatchChunkCache::write_chunks_from_slice(
    std::vector<SliceChunk> chunks) {
  // The chunk count is read here, before the vector is moved away in the next statement.
  auto ctx = span_context("PatchChunkCache::write_chunks_from_slice", {log::field("chunk_count", chunks.size())});
  return write_batch(shared_from_this(), std::move(ctx), std::move(chunks));
}

boost::asio::awaitable<PatcherResult<std::optional<SharedBytes>>> PatchChunkCache::read_chunk(std::int64_t chunk_id) {
  return read_owned(shared_from_this(), chunk_span("PatchChunkCache::read_chunk", chunk_id), chunk_id);
}

boost::asio::awaitable<PatcherResult<bool>> PatchChunkCache::read_chunk_into(std::int64_t chunk_id,
                                                                             std::span<std::uint8_t> dest,
                                                                             std::uint64_t expected_size) {
  auto ctx = span_context("PatchChunkCache::read_chunk_into",
                          {log::Field{"chunk_id", chunk_id_hex(chunk_id)}, log::field("expected_size", expected_size)});
  return read_borrowed(shared_from_this(), std::move(ctx), chunk_id, dest, expected_size);
}

boost::asio::awaitable<PatcherResult<void>> PatchChunkCache::flush() { return flush_storage(shared_from_this()); }

boost::asio::awaitable<PatcherResult<void>> PatchChunkCache::write_owned(Self self, log::Context ctx,
                                                                         std::int64_t chunk_id, SharedBytes data,
                                                                         std::uint32_t uncompressed_size) {
  // The size is taken while this function still owns the data; the pointer is moved to storage two
  // statements later.
  auto reservation = self->reserve(chunk_id, data->size(), uncompressed_size);
  // No reservation counts as success: the caller cannot tell from the result that no bytes were
  // written.
  if (!reservation) co_return PatcherResult<void>{};
  auto pending = self->start_write(ctx, reservation->offset, std::move(data));
  auto written = co_await std::move(pending);
  co_return self->finish_write(*reservation, std::move(written));
}

boost::asio::awaitable<PatcherResult<void>> PatchChunkCache::write_borrowed(Self self, log::Context ctx,
                                                                            std::int64_t chunk_id,
                                                                            std::span<const std::uint8_t> data,
                                                                            std::uint32_t uncompressed_size) {
  // Same sequence as write_owned, but with borrowed bytes, which spares a copy at this level and
  // leaves the buffer's lifetime to the caller.
  auto reservation = self->reserve(chunk_id, data.size(), uncompressed_size);
  if (!reservation) co_return PatcherResult<void>{};
  auto pending = self->start_write(ctx, reservation->offset, data);
  auto written = co_await std::move(pending);
  co_return self->finish_write(*reservation, std::move(written));
}

boost::asio::awaitable<std::vector<PatcherResult<void>>> PatchChunkCache::write_batch(Self self, log::Context ctx,
                                                                                    std::vector<SliceChunk> chunks) {
  // Every result starts as success, in the order of the input chunks. Chunks that get no
  // reservation keep that value, and only failed writes overwrite it.
  std::vector<PatcherResult<void>> results(chunks.size());
  // Space for every chunk at once, so that chunks reserved one after another
  // at the file's end lie back to back.
  struct Reserved {
    // Position in the input vector. It differs from the position in the reserved list once a chunk
    // has been skipped, and is needed to find the data and the result slot.
    std::size_t index;
    ChunkReservation reservation;
  };
  std::vector<Reserved> reserved;
  reserved.reserve(chunks.size());
  {
    // One lock spans the whole loop, so no other thread can reserve space between two chunks of
    // this batch. The block ends it before the first await.
    std::lock_guard lock(self->mutex_);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& chunk = chunks[i];
      if (auto r = self->index_.reserve(chunk.chunk_id, chunk.data.size(), std::uint32_t(chunk.data.size())))
        reserved.push_back({i, *r});
    }
  }
  std::size_t first = 0;
  while (first < reserved.size()) {
    // The longest group continuing both in the file and in memory.
    std::size_t last = first + 1;
    // Grows a group while the next chunk starts exactly where the group ends, both in the file and
    // in memory. With 100 bytes at offset 0 and 50 at offset 100, adjacent in memory, the length
    // goes from 100 to 150. A third chunk at offset 400 stops the loop and opens the next group. A
    // group whose first chunk is empty is not extended.
    std::uint64_t length = reserved[first].reservation.size;
    const auto* start = chunks[reserved[first].index].data.data();
    while (length != 0 && last < reserved.size()) {
      const auto& next = reserved[last];
      if (next.reservation.offset != reserved[first].reservation.offset + length ||
          chunks[next.index].data.data() != start + length)
        break;
      length += next.reservation.size;
      ++last;
    }
    // The whole group goes out as one write, starting at the first chunk's offset and covering the
    // summed length. Groups are written one after another.
    auto pending = self->start_write(ctx, reserved[first].reservation.offset, std::span(start, std::size_t(length)));
    auto written = co_await std::move(pending);
    {
      std::lock_guard lock(self->mutex_);
      // The single outcome applies to each chunk of the group. The error is copied, not moved,
      // because several results may need it. A failed group does not stop the later ones.
      for (std::size_t k = first; k < last; ++k) {
        if (written) {
          self->index_.complete(reserved[k].reservation);
        } else {
          self->index_.abandon(reserved[k].reservation);
          results[reserved[k].index] = std::unexpected(cache_error_of(written.error()));
        }
      }
    }
    first = last;
  }
  co_return results;
}

boost::asio::awaitable<PatcherResult<std::optional<SharedBytes>>> PatchChunkCache::read_owned(Self self,
                                                                                              log::Context ctx,
                                                                                              std::int64_t chunk_id) {
  auto entry = self->find(chunk_id);
  // A chunk that is not in the index is a normal outcome, returned as an empty optional inside a
  // successful result; errors are kept for failed storage reads.
  if (!entry) co_return std::optional<SharedBytes>{};
  auto pending = self->start_read(ctx, *entry);
  auto bytes = co_await std::move(pending);
  if (!bytes) co_return std::unexpected(cache_error_of(std::move(bytes.error())));
  co_return std::optional<SharedBytes>{std::move(*bytes)};
}

boost::asio::awaitable<PatcherResult<bool>> PatchChunkCache::read_borrowed(Self self, log::Context ctx,
                                                                           std::int64_t chunk_id,
                                                                           std::span<std::uint8_t> dest,
                                                                           std::uint64_t expected_size) {
  // Checked before the lookup, so a buffer that is too small is an error even when the chunk is
  // not cached.
  if (dest.size() < expected_size)
    co_return std::unexpected(PatcherError::invalid_state("Cache read buffer too small"));
  auto entry = self->find(chunk_id);
  if (!entry) co_return false;
  // Sizes from 2147483648 up turn negative as a signed 32-bit number. They are reported as a
  // decompression error, ahead of the mismatch check below.
  if (static_cast<std::int32_t>(entry->uncompressed_size) < 0) {
    co_return std::unexpected(PatcherError::Decompression{"Invalid cached chunk size"});
  }
  // Both sizes must equal the expected one, because the stored bytes go straight into the buffer
  // with no unpacking step. Together with the first check this also guarantees that the entry
  // fits: expecting 4096 with 4000 stored fails here, before any byte is read.
  if (entry->uncompressed_size != expected_size || entry->size != expected_size) {
    co_return std::unexpected(
        PatcherError::invalid_state(fmt::format("Cached chunk size mismatch for {}", chunk_id_hex(chunk_id))));
  }
  auto pending = self->start_read(ctx, *entry, dest);
  auto read = co_await std::move(pending);
  if (!read) co_return std::unexpected(cache_error_of(std::move(read.error())));
  co_return true;
}

boost::asio::awaitable<PatcherResult<void>> PatchChunkCache::flush_storage(Self self) {
  // Touches storage only, without the mutex; reservations still open in the index are neither
  // awaited nor completed by it.
  auto flushed = co_await self->storage_->flush();
  if (!flushed) co_return std::unexpected(cache_error_of(std::move(flushed.error())));
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::chunk_cache
