/*
 * An in-memory storage and a file layer with injected faults let the chunk cache be tested without
 * real disk errors or timing. FakeStorage logs each read and write in a plain function and then
 * hands over to a private coroutine that counts the call, applies the injected failure and copies
 * to or from one byte vector. FaultIo passes transfers on to the system implementation, but first
 * runs them through one wrapper that counts, pauses, interrupts or fails them. Tests steer both
 * through public fields.
 */
#pragma once
// Doubles and helpers shared by the chunk cache tests.

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "patcher/patch/chunk_cache/cache.hpp"
#include "patcher/patch/chunk_cache/file_io.hpp"
#include "patcher/patch/chunk_cache/storage.hpp"
#include "runtime/log.hpp"
#include "testing/support/run_awaitable.hpp"

namespace patcher::patch::chunk_cache::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing_support::run_on;

inline SharedBytes bytes_of(std::string_view text) { return std::make_shared<const Bytes>(text.begin(), text.end()); }

inline SharedBytes filled(std::size_t n, std::uint8_t value) { return std::make_shared<const Bytes>(n, value); }

inline std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// In-memory storage with injected failures and a gate that holds writes.
// Each call logs "fake storage call" when it is made, so tests can see the
// log context it was made in.
class FakeStorage final : public ChunkCacheStorage {
 public:
  // The gate never expires by itself, since its expiry is the largest time point. A wait on it
  // ends only when the timer is cancelled.
  explicit FakeStorage(asio::any_io_executor executor) : gate_(executor, asio::steady_timer::time_point::max()) {}

  int writes = 0;
  int reads = 0;
  bool hold_writes = false;
  std::optional<PatchChunkCacheError> fail_next_write;
  std::optional<PatchChunkCacheError> fail_next_read;
  Bytes contents;

  // The flag drops before the cancel, so writes that start later pass straight through. The cancel
  // wakes every write waiting at that moment. A timer is not safe for concurrent use, so call this
  // where the writes run.
  void release_writes() {
    hold_writes = false;
    gate_.cancel();
  }

  // This is an ordinary function, not a coroutine, so the log line is written at the call. The
  // coroutine it returns starts only when awaited, so its counters move later than the log.
  asio::awaitable<StorageResult<SharedBytes>> read_at(std::uint64_t offset, std::uint64_t len) override {
    runtime::log::info("fake", "fake storage call");
    return read_owned(offset, len);
  }
  asio::awaitable<StorageResult<void>> read_into(std::uint64_t offset, std::span<std::uint8_t> dest) override {
    runtime::log::info("fake", "fake storage call");
    return read_borrowed(offset, dest);
  }
  asio::awaitable<StorageResult<void>> write_at(std::uint64_t offset, SharedBytes data) override {
    runtime::log::info("fake", "fake storage call");
    // The buffer goes in twice: as the span to copy and as a shared pointer that the coroutine
    // frame keeps after this function has returned.
    return write(offset, std::span<const std::uint8_t>(*data), data);
  }
  asio::awaitable<StorageResult<void>> write_from_slice(std::uint64_t offset,
                                                        std::span<const std::uint8_t> data) override {
    runtime::log::info("fake", "fake storage call");
    // With no owner to pass on, the caller must keep the slice alive until the awaited write has
    // finished.
    return write(offset, data, nullptr);
  }
  asio::awaitable<StorageResult<void>> flush() override { return flushed(); }

 private:
  asio::awaitable<StorageResult<void>> flushed() { co_return StorageResult<void>{}; }

  asio::awaitable<StorageResult<SharedBytes>> read_owned(std::uint64_t offset, std::uint64_t len) {
    auto buffer = std::make_shared<Bytes>(len);
    auto r = co_await read_borrowed(offset, *buffer);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return SharedBytes(std::move(buffer));
  }

  asio::awaitable<StorageResult<void>> read_borrowed(std::uint64_t offset, std::span<std::uint8_t> dest) {
    ++reads;
    // The exchange clears the failure as it takes it, so one setting fails one read. The failed
    // read is still counted.
    if (auto failure = std::exchange(fail_next_read, std::nullopt)) co_return std::unexpected(std::move(*failure));
    // A read past the end fails whole instead of being cut short: with 10 bytes stored, 4 bytes at
    // offset 8 reach 12 and fail. An empty read at offset 10 succeeds.
    if (offset + dest.size() > contents.size()) {
      co_return std::unexpected(PatchChunkCacheError{cache_error::StorageRead{
          offset, dest.size(), runtime::IoError::custom(runtime::IoErrorKind::UnexpectedEof, "short")}});
    }
    // An empty span or vector may have a null data pointer, which memcpy must not get even for
    // zero bytes.
    if (!dest.empty()) std::memcpy(dest.data(), contents.data() + offset, dest.size());
    co_return StorageResult<void>{};
  }

  // `keep` holds an owned buffer for as long as the write runs.
  asio::awaitable<StorageResult<void>> write(std::uint64_t offset, std::span<const std::uint8_t> data,
                                             SharedBytes keep) {
    // Counting before the gate lets a test see that a held write has begun.
    ++writes;
    if (hold_writes) {
      boost::system::error_code ec;
      // Cancelling the timer ends the wait with an error code. The redirect stores it in `ec`,
      // where an exception would otherwise leave the coroutine.
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The failure is taken after the gate, so a test can still set it while the write is held.
    if (auto failure = std::exchange(fail_next_write, std::nullopt)) co_return std::unexpected(std::move(*failure));
    // Growing fills any hole with zeros: 2 bytes written at offset 6 of a 4-byte store give size
    // 8, with bytes 4 and 5 zero.
    if (contents.size() < offset + data.size()) contents.resize(offset + data.size());
    if (!data.empty()) std::memcpy(contents.data() + offset, data.data(), data.size());
    // The reference is dropped before completion, so the resumed caller does not find this write
    // still sharing the buffer.
    keep.reset();
    co_return StorageResult<void>{};
  }

  asio::steady_timer gate_;
};

// The system calls with faults: transfers cut to `max_transfer` bytes,
// `eintr_first` interrupted calls, a fixed errno, zero-byte writes, and a
// pause that holds every call until released.
class FaultIo final : public FileIo {
 public:
  std::size_t max_transfer = SIZE_MAX;
  std::atomic<int> eintr_first = 0;
  std::optional<int> fail_errno;
  bool write_zero = false;
  std::atomic<bool> paused = false;
  // Rises before the pause, while `returned` rises after the transfer, so their difference is the
  // number of transfers in progress.
  std::atomic<int> entered = 0;
  std::atomic<int> returned = 0;
  std::atomic<int> calls = 0;

  IoResult<std::size_t> read_at(platform::File& file, std::span<std::uint8_t> dest, std::uint64_t offset) override {
    return call([&] { return real_->read_at(file, dest.first(std::min(dest.size(), max_transfer)), offset); });
  }
  IoResult<std::size_t> write_at(platform::File& file, std::span<const std::uint8_t> src,
                                 std::uint64_t offset) override {
    return call([&]() -> IoResult<std::size_t> {
      // Reports success with no bytes written and leaves the file alone. Interrupts and
      // `fail_errno` come first, because this runs only as the transfer.
      if (write_zero) return 0;
      return real_->write_at(file, src.first(std::min(src.size(), max_transfer)), offset);
    });
  }
  // How many bytes read_in_memory_at takes from the start of a read, at
  // most; unset, it takes none, as where the system cannot tell.
  std::optional<std::size_t> in_memory;
  std::size_t read_in_memory_at(platform::File& file, std::span<std::uint8_t> dest, std::uint64_t offset) override {
    // This path bypasses `call`, so it neither counts nor pauses nor takes injected errors. A real
    // read error also becomes 0.
    if (!in_memory) return 0;
    auto n = real_->read_at(file, dest.first(std::min(dest.size(), *in_memory)), offset);
    return n ? *n : 0;
  }
  // Syncs count in `calls` but not in `entered` or `returned`, and they ignore the pause and
  // `eintr_first`.
  IoResult<void> sync(platform::File& file) override {
    ++calls;
    if (fail_errno) return std::unexpected(runtime::IoError::from_errno(*fail_errno));
    return real_->sync(file);
  }

 private:
  // Faults apply in a fixed order: interrupts, then the errno, then the transfer. With
  // `eintr_first` at 2 and an errno set, two calls give EINTR and the third gives the errno.
  template <class F>
  IoResult<std::size_t> call(F transfer) {
    ++calls;
    ++entered;
    while (paused) std::this_thread::sleep_for(1ms);
    IoResult<std::size_t> r = std::unexpected(runtime::IoError::from_errno(EINTR));
    if (eintr_first > 0) {
      --eintr_first;
    } else if (fail_errno) {
      r = std::unexpected(runtime::IoError::from_errno(*fail_errno));
    } else {
      r = transfer();
    }
    ++returned;
    return r;
  }

  std::shared_ptr<FileIo> real_ = system_file_io();
};

}  // namespace patcher::patch::chunk_cache::test
