#include "patcher-chunker/chunker/read_ahead_file_source.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "patcher-chunker/chunker/huge_page_buffer.hpp"

namespace patcher_chunker {

namespace {

constexpr std::uint64_t kNobody = std::numeric_limits<std::uint64_t>::max();

// The ring's memory mapped twice, back to back, so that every stretch of it
// is contiguous however it wraps: what lets the source lend its bytes in
// place. Populated at once, since the faults would cost more than the reads.
// Null where any of it is refused; the ring is then a plain one.
std::uint8_t* map_ring_twice(std::size_t len) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || len % std::size_t(page) != 0) return nullptr;
  const int fd = ::memfd_create("read-ahead-ring", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* range = MAP_FAILED;
  if (::ftruncate(fd, off_t(len)) == 0) {
    range = ::mmap(nullptr, 2 * len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (range != MAP_FAILED) {
    auto* base = static_cast<std::uint8_t*>(range);
    constexpr int kFlags = MAP_SHARED | MAP_FIXED | MAP_POPULATE;
    if (::mmap(base, len, PROT_READ | PROT_WRITE, kFlags, fd, 0) == MAP_FAILED ||
        ::mmap(base + len, len, PROT_READ | PROT_WRITE, kFlags, fd, 0) == MAP_FAILED) {
      ::munmap(range, 2 * len);
      range = MAP_FAILED;
    }
  }
  ::close(fd);
  return range == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(range);
}

class Ring {
 public:
  explicit Ring(std::size_t len) : len_(len), mapped_(map_ring_twice(len)) {
    if (mapped_ == nullptr) heap_ = allocate_huge_page_buffer(len);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (mapped_ != nullptr) ::munmap(mapped_, 2 * len_);
  }
  std::uint8_t* get() const { return mapped_ != nullptr ? mapped_ : heap_.get(); }
  // Whether the ring's bytes continue past its end with its start.
  bool doubled() const { return mapped_ != nullptr; }

 private:
  std::size_t len_;
  std::uint8_t* mapped_;
  HugePageBuffer heap_;  // where mapping it twice was refused
};

}  // namespace

// The ring holds the file's bytes [released, ready): the thread writes past
// `ready` only into space the reader has given back (`released`), and each
// side sleeps only when it has nothing to do; a side that publishes progress
// looks at what the other one waits for (`*_wants`) and wakes it only when
// that is reached. Waking a thread costs far more than a block's copy here,
// which is why the thread, once the ring is full, waits for several blocks.
struct PatchChunkerReadAheadFileSource::State {
  State(PatchChunkerFileSource f, const ReadAheadSettings& settings)
      : file(std::move(f)),
        block_len(std::max<std::size_t>(settings.block_len, 1)),
        ring_len(block_len * std::max<std::size_t>(settings.blocks, 2)),
        refill_len(block_len * std::clamp<std::size_t>(settings.refill_blocks, 1, ring_len / block_len)),
        ring(ring_len),
        // A window must leave the thread room for a refill, or each side
        // could end up waiting for the other.
        lend_limit(ring.doubled() ? ring_len - refill_len : 0) {}

  ~State() {
    if (thread.joinable()) {
      stop.store(true);
      wake();
      thread.join();
    }
  }

  void wake() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }

  // `wants` tells the other side what to wake this one for; its stores and
  // `ready`'s loads are sequentially consistent, so either this side sees
  // the progress or the other side sees the wish.
  template <class Ready>
  void sleep_until(std::atomic<std::uint64_t>& wants, std::uint64_t target, Ready ready) {
    wants.store(target);
    if (!ready()) {
      std::unique_lock lock(mutex);
      changed.wait(lock, ready);
    }
    wants.store(kNobody);
  }

  // The thread: block after block from `start` to the file's size as it was
  // when reading began (where the plain source would succeed), stopping at
  // the first failure; the reader repeats that read and reports it.
  void run() {
    auto size = file.size();
    const std::uint64_t end = size ? *size : start;
    std::uint64_t at = start;
    while (at < end && !stop.load(std::memory_order_relaxed)) {
      if (released.load() + ring_len - at < block_len) {
        const std::uint64_t target = at + refill_len - ring_len;
        sleep_until(thread_wants, target, [&] { return stop.load() || released.load() >= target; });
        continue;
      }
      const std::size_t n = std::size_t(std::min<std::uint64_t>(block_len, end - at));
      if (!file.read_at(at, std::span(ring.get() + (at - start) % ring_len, n))) break;
      at += n;
      ready.store(at);
      if (at >= reader_wants.load()) wake();
    }
    done.store(true);
    if (reader_wants.load() != kNobody) wake();
  }

  // Reader side: bytes before `offset` are not needed from the ring again.
  void release(std::uint64_t offset) {
    if (offset <= released_here) return;
    released_here = offset;
    released.store(offset);
    if (offset >= thread_wants.load()) wake();
  }

  std::expected<void, PatchChunkerError> read(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
      if (offset < released_here || offset - released_here >= ring_len) return file.read_at(offset, buffer);
      release(offset);
      std::uint64_t end = ready.load();
      if (end <= offset) {
        sleep_until(reader_wants, offset + 1, [&] { return done.load() || ready.load() > offset; });
        end = ready.load();
        if (end <= offset) return file.read_at(offset, buffer);
      }
      const std::size_t n = std::size_t(std::min<std::uint64_t>(end - offset, buffer.size()));
      const std::size_t at = std::size_t((offset - start) % ring_len);
      const std::size_t first = std::min(n, ring_len - at);
      std::memcpy(buffer.data(), ring.get() + at, first);
      std::memcpy(buffer.data() + first, ring.get(), n - first);
      offset += n;
      buffer = buffer.subspan(n);
      release(offset);
    }
    return {};
  }

  // The thread starts at the first read or lend, behind a read and at a lend.
  void begin(std::uint64_t at) {
    start = at;
    released_here = at;
    released.store(at);
    ready.store(at);
    // Reading ahead only saves time: without a thread every read is a
    // plain one, and every lend reads its window itself.
    try {
      thread = std::thread([this] { run(); });
      mode = Mode::ahead;
    } catch (const std::system_error&) {
      mode = Mode::plain;
    }
  }

  std::expected<std::span<const std::uint8_t>, PatchChunkerError> lend(std::uint64_t offset, std::size_t len) {
    if (mode == Mode::idle) begin(offset);
    if (len > lend_limit || offset < released_here) {
      return std::unexpected(PatchChunkerError::invalid_state("Lend outside the read-ahead ring's reach"));
    }
    release(offset);
    const std::uint64_t end = offset + len;
    std::uint64_t have = ready.load();
    if (have < end && mode == Mode::ahead) {
      sleep_until(reader_wants, end, [&] { return done.load() || ready.load() >= end; });
      have = ready.load();
    }
    if (have < end) {
      // The thread stopped short of the window, or never ran: the rest is
      // read here, and fails as the plain source fails for it.
      const std::uint64_t from = std::max(have, offset);
      if (auto r = file.read_at(from, std::span(ring.get() + (from - start) % ring_len, std::size_t(end - from))); !r) {
        return std::unexpected(std::move(r.error()));
      }
      ready.store(end);
    }
    return std::span<const std::uint8_t>(ring.get() + (offset - start) % ring_len, len);
  }

  PatchChunkerFileSource file;
  const std::size_t block_len;
  const std::size_t ring_len;
  const std::size_t refill_len;
  Ring ring;
  const std::size_t lend_limit;

  // Set by the reader before the thread starts.
  std::uint64_t start = 0;
  // The reader's own: whether the thread runs (it starts on the first read,
  // behind it) and its last store to `released`.
  enum class Mode { idle, ahead, plain } mode = Mode::idle;
  std::uint64_t released_here = 0;

  std::atomic<std::uint64_t> ready{0};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> released{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reader_wants{kNobody};
  std::atomic<std::uint64_t> thread_wants{kNobody};
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
};

std::expected<PatchChunkerReadAheadFileSource, PatchChunkerError> PatchChunkerReadAheadFileSource::open(
    const std::filesystem::path& path, ReadAheadSettings settings) {
  auto file = PatchChunkerFileSource::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return PatchChunkerReadAheadFileSource(std::move(*file), settings);
}

PatchChunkerReadAheadFileSource::PatchChunkerReadAheadFileSource(PatchChunkerFileSource file,
                                                                 ReadAheadSettings settings)
    : state_(std::make_unique<State>(std::move(file), settings)) {}

PatchChunkerReadAheadFileSource::PatchChunkerReadAheadFileSource(PatchChunkerReadAheadFileSource&&) noexcept = default;
PatchChunkerReadAheadFileSource::~PatchChunkerReadAheadFileSource() = default;

std::expected<std::uint64_t, PatchChunkerError> PatchChunkerReadAheadFileSource::size() const {
  return state_->file.size();
}

std::expected<void, PatchChunkerError> PatchChunkerReadAheadFileSource::read_at(std::uint64_t offset,
                                                                                std::span<std::uint8_t> buffer) {
  State& s = *state_;
  if (buffer.empty()) return {};
  switch (s.mode) {
    case State::Mode::idle: s.begin(offset + buffer.size()); return s.file.read_at(offset, buffer);
    case State::Mode::plain: return s.file.read_at(offset, buffer);
    case State::Mode::ahead: break;
  }
  return s.read(offset, buffer);
}

std::size_t PatchChunkerReadAheadFileSource::lend_limit() const { return state_->lend_limit; }

std::expected<std::span<const std::uint8_t>, PatchChunkerError> PatchChunkerReadAheadFileSource::lend(
    std::uint64_t offset, std::size_t len) {
  return state_->lend(offset, len);
}

}  // namespace patcher_chunker
