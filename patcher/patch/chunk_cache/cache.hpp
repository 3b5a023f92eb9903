#pragma once
// PatchChunkCache: chunks kept by id in one temporary file for the length of
// a patch or repair operation. Writers reserve space under the index lock,
// write without it and then publish the entry; a chunk that is stored or
// being stored is not written again. Pinned chunks survive eviction.
//
// Always owned by a std::shared_ptr (create / with_storage); every pending
// operation keeps the cache alive. The index mutex is held only for the map
// and list work of one step, never across I/O or an await. The file goes
// when the cache and the last storage job holding it have ended.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/chunk_cache/index.hpp"
#include "patcher/patch/chunk_cache/storage.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::chunk_cache {

inline constexpr std::string_view kLogTarget = "patcher::patch::chunk_cache::cache";

// A chunk id as sixteen upper-case hexadecimal digits (two's complement).
std::string chunk_id_hex(std::int64_t chunk_id);

// The span a caller opens around write_chunk ("PatchChunkCache::write_chunk")
// or write_chunk_from_slice: enter it with log::ContextGuard while making the
// call, and the write's work nests under it.
runtime::log::Context write_span(std::string name, std::int64_t chunk_id, std::size_t data_len,
                                 std::uint32_t uncompressed_size);

class PatchChunkCache : public std::enable_shared_from_this<PatchChunkCache> {
  struct Private {};

 public:
  // Creates `directory` with its parents (the system temporary directory
  // when none is given) and a new cache file in it, through `fs`. Storage
  // work runs on `pool`; both must outlive the cache. Cancelled with `token`.
  static boost::asio::awaitable<PatcherResult<std::shared_ptr<PatchChunkCache>>> create(
      runtime::BlockingPool& pool, platform::FileSystem& fs, std::optional<std::filesystem::path> directory,
      runtime::CancellationToken token);
  // A cache over a storage of the caller's choice.
  static std::shared_ptr<PatchChunkCache> with_storage(std::filesystem::path directory,
                                                       std::shared_ptr<ChunkCacheStorage> storage);

  PatchChunkCache(Private, std::filesystem::path directory, std::shared_ptr<ChunkCacheStorage> storage);
  PatchChunkCache(const PatchChunkCache&) = delete;
  PatchChunkCache& operator=(const PatchChunkCache&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

  // An entry exists (a chunk being written does not count).
  bool contains(std::int64_t chunk_id) const;
  void pin_chunk(std::int64_t chunk_id);
  void unpin_chunk(std::int64_t chunk_id);
  void evict_chunk(std::int64_t chunk_id);

  // Stores `data` (not null) unless the chunk is stored or being stored;
  // both cases succeed. A failed write leaves the chunk absent.
  boost::asio::awaitable<PatcherResult<void>> write_chunk(std::int64_t chunk_id, SharedBytes data,
                                                          std::uint32_t uncompressed_size);
  // As write_chunk; `data` must stay valid and unchanged until completion.
  boost::asio::awaitable<PatcherResult<void>> write_chunk_from_slice(std::int64_t chunk_id,
                                                                     std::span<const std::uint8_t> data,
                                                                     std::uint32_t uncompressed_size);
  // One chunk of write_chunks_from_slice: its id and its bytes, which must
  // stay valid and unchanged until the batch completes.
  struct SliceChunk {
    std::int64_t chunk_id = 0;
    std::span<const std::uint8_t> data;
  };
  // Stores each chunk as write_chunk_from_slice does (uncompressed size =
  // its length), in fewer writes: chunks given space back to back in the
  // file whose bytes also lie back to back in memory go to the storage as
  // one write. The result holds one outcome per chunk, in order; a failed
  // write fails (and leaves absent) every chunk it carried.
  boost::asio::awaitable<std::vector<PatcherResult<void>>> write_chunks_from_slice(std::vector<SliceChunk> chunks);
  // The stored bytes, or nothing when the chunk is not cached.
  boost::asio::awaitable<PatcherResult<std::optional<SharedBytes>>> read_chunk(std::int64_t chunk_id);
  // Reads the chunk into the front of `dest`; false when it is not cached.
  // `dest` must stay valid and untouched until completion.
  boost::asio::awaitable<PatcherResult<bool>> read_chunk_into(std::int64_t chunk_id, std::span<std::uint8_t> dest,
                                                              std::uint64_t expected_size);
  boost::asio::awaitable<PatcherResult<void>> flush();

  // Bytes of the chunks stored now.
  std::uint64_t cached_bytes() const;

  // A copy of the index, for inspection.
  ChunkCacheIndex index_snapshot() const;

 private:
  using Self = std::shared_ptr<PatchChunkCache>;
  static boost::asio::awaitable<PatcherResult<void>> write_owned(Self self, runtime::log::Context ctx,
                                                                 std::int64_t chunk_id, SharedBytes data,
                                                                 std::uint32_t uncompressed_size);
  static boost::asio::awaitable<PatcherResult<void>> write_borrowed(Self self, runtime::log::Context ctx,
                                                                    std::int64_t chunk_id,
                                                                    std::span<const std::uint8_t> data,
                                                                    std::uint32_t uncompressed_size);
  static boost::asio::awaitable<std::vector<PatcherResult<void>>> write_batch(Self self, runtime::log::Context ctx,
                                                                              std::vector<SliceChunk> chunks);
  static boost::asio::awaitable<PatcherResult<std::optional<SharedBytes>>> read_owned(Self self,
                                                                                      runtime::log::Context ctx,
                                                                                      std::int64_t chunk_id);
  static boost::asio::awaitable<PatcherResult<bool>> read_borrowed(Self self, runtime::log::Context ctx,
                                                                   std::int64_t chunk_id, std::span<std::uint8_t> dest,
                                                                   std::uint64_t expected_size);
  static boost::asio::awaitable<PatcherResult<void>> flush_storage(Self self);

  std::optional<ChunkReservation> reserve(std::int64_t chunk_id, std::uint64_t size, std::uint32_t uncompressed_size);
  PatcherResult<void> finish_write(const ChunkReservation& reservation, StorageResult<void> written);
  std::optional<ChunkCacheEntry> find(std::int64_t chunk_id) const;
  // Calls into the storage inside the operation's log context.
  boost::asio::awaitable<StorageResult<void>> start_write(const runtime::log::Context& ctx, std::uint64_t offset,
                                                          SharedBytes data);
  boost::asio::awaitable<StorageResult<void>> start_write(const runtime::log::Context& ctx, std::uint64_t offset,
                                                          std::span<const std::uint8_t> data);
  boost::asio::awaitable<StorageResult<SharedBytes>> start_read(const runtime::log::Context& ctx,
                                                                const ChunkCacheEntry& entry);
  boost::asio::awaitable<StorageResult<void>> start_read(const runtime::log::Context& ctx, const ChunkCacheEntry& entry,
                                                         std::span<std::uint8_t> dest);

  const std::filesystem::path directory_;
  const std::shared_ptr<ChunkCacheStorage> storage_;
  mutable std::mutex mutex_;
  ChunkCacheIndex index_;
};

}  // namespace patcher::patch::chunk_cache
