#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "patcher-chunker/chunker/huge_page_buffer.hpp"
#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher-chunker/file_types/generic/cut_search.hpp"
#include "patcher-chunker/file_types/generic/generic.hpp"
#include "patcher-chunker/file_types/generic/stream_common.hpp"

namespace patcher_chunker::file_types::generic {

namespace {

// The scanning thread reads this much at a time and scans it while it is
// still in its core's second-level cache.
constexpr std::size_t kReadBlock = 256 * 1024;
// Waking a thread costs far more than hashing a batch: a side that runs out
// of work sleeps until the other has made this much progress, so the two
// wake each other once per a MiB or two rather than once per batch.
constexpr std::uint64_t kHasherWakeBytes = 1 << 20;
constexpr std::uint64_t kScannerRefill = 2 << 20;
// Small enough that what the scanning thread wrote is still in the shared
// cache when it is hashed.
constexpr std::uint64_t kMinBuffer = 4 << 20;

// The buffer's length for a context: room for the hasher's wake and a refill
// beside two largest chunks and the reads that follow them.
std::size_t buffer_len_for(const PatchChunkerContext& context) {
  return std::size_t(std::max<std::uint64_t>(
      kMinBuffer, kHasherWakeBytes + kScannerRefill + 2 * (std::uint64_t(context.max_chunk_len) + kReadBlock)));
}

struct PublishedCut {
  const std::uint8_t* bytes;
  std::uint32_t len;
};

// What the two threads share. The scanning thread fills the buffer from its
// start to its end, one lap after another, and moves the unfinished chunk
// back to the start for the next lap (so every chunk lies in one piece); it
// writes only where the hashing thread has given the bytes back, and the
// hashing thread reads only bytes of published cuts. The buffer is one
// allocation in huge pages: a stretch of memory mapped twice was faster to
// wrap, but each of its pages, touched for the first time, cost a virtual
// machine more than a MiB of hashing (about 8 ms per stream). Everything but
// the buffer's bytes is guarded by `mutex`, which both threads take about
// once per batch.
struct Pipeline {
  Pipeline(const PatchChunkerContext& c, PatchChunkerSource& s, std::uint64_t from, std::uint64_t to)
      : context(c),
        source(s),
        end(to),
        buffer_len(buffer_len_for(c)),
        buffer(allocate_huge_page_buffer(buffer_len)),
        start(from),
        cut_to(from),
        released(from) {}

  ~Pipeline() {
    if (!thread.joinable()) return;
    {
      // Under the mutex, so that a scanner about to wait cannot miss it.
      std::lock_guard lock(mutex);
      stop.store(true, std::memory_order_relaxed);
    }
    changed.notify_all();
    thread.join();
  }

  // The scanning thread: reads and cuts the range in order, publishing the
  // cuts a batch at a time, up to the first failure, which ends the range.
  void scan() {
    // The buffer holds this lap's bytes from lap_start on; the lap before
    // began at prev_start and ends at lap_start.
    std::uint64_t lap_start = start, prev_start = start;
    std::uint64_t read_to = start, cut_at = start;
    std::uint64_t seen_released = start;  // `released` as last seen
    std::vector<PublishedCut> found;      // cut since the last publication
    std::uint64_t found_bytes = 0;
    std::optional<PatchChunkerError> failure;
    auto at = [&](std::uint64_t offset) { return buffer.get() + (offset - lap_start); };
    while (cut_at < end && !failure) {
      const std::uint64_t full = std::min<std::uint64_t>(std::max(context.max_chunk_len, 1u), end - cut_at);
      std::uint64_t want =
          std::min(full, std::max<std::uint64_t>(kLookahead, 2 * std::uint64_t(context.avg_chunk_len)));
      std::optional<std::size_t> cut;
      while (!cut && !failure) {
        while (read_to - cut_at < want) {
          const std::size_t n = std::size_t(std::min<std::uint64_t>(kReadBlock, end - read_to));
          const std::uint64_t span = read_to - cut_at;
          const bool wrap = read_to - lap_start + n > buffer_len;
          // The hasher must be through the bytes this read (and a wrap's
          // move) writes over: all of the lap before, or its stretch below
          // where the writing ends. It can always get there: the scanner has
          // published every cut before it waits.
          const std::uint64_t need = wrap ? std::min(cut_at, lap_start + span + n)
                                          : std::min(lap_start, prev_start + (read_to - lap_start) + n);
          if (seen_released < need) {
            publish(found, found_bytes, cut_at);
            auto released_now = wait_for_release(need, std::max(need, std::min(cut_at, need + kScannerRefill)));
            if (!released_now) return;
            seen_released = *released_now;
            continue;
          }
          if (wrap) {
            std::memmove(buffer.get(), at(cut_at), std::size_t(span));
            prev_start = lap_start;
            lap_start = cut_at;
          }
          if (stop.load(std::memory_order_relaxed)) return;
          if (auto r = source.read_at(read_to, std::span(at(read_to), n)); !r) {
            failure = std::move(r.error());
            break;
          }
          read_to += n;
        }
        if (failure) break;
        const std::size_t span = std::size_t(read_to - cut_at);
        auto c = find_cut(context, std::span<const std::uint8_t>(at(cut_at), span),
                          span <= kCachedSearch ? CutBytes::in_cache : CutBytes::in_memory);
        if (!c) {
          failure = std::move(c.error());
        } else if (*c < span || span >= full) {
          // Every position up to a cut before the end of what was read was
          // tested against the same thresholds: it is the cut over all of it.
          cut = *c;
        } else {
          want = full;
        }
      }
      if (!cut) break;
      found.push_back({at(cut_at), std::uint32_t(*cut)});
      found_bytes += *cut;
      cut_at += *cut;
      if (found_bytes >= kBatchBytes || found.size() >= kBatchChunks) publish(found, found_bytes, cut_at);
    }
    std::lock_guard lock(mutex);
    hand_over(found, found_bytes, cut_at);
    error = std::move(failure);
    done = true;
    if (hasher_waits) changed.notify_all();
  }

  void publish(std::vector<PublishedCut>& found, std::uint64_t& found_bytes, std::uint64_t cut_at) {
    if (found.empty()) return;
    std::lock_guard lock(mutex);
    hand_over(found, found_bytes, cut_at);
    if (hasher_waits && cut_to >= hasher_wants) changed.notify_all();
  }

  void hand_over(std::vector<PublishedCut>& found, std::uint64_t& found_bytes, std::uint64_t cut_at) {
    cuts.insert(cuts.end(), found.begin(), found.end());
    cut_to = cut_at;
    found.clear();
    found_bytes = 0;
  }

  // Sleeps until the hasher is through `need`, or through `hoped` when it
  // is asleep anyway; `released` then, or nothing once the stream is dropped.
  std::optional<std::uint64_t> wait_for_release(std::uint64_t need, std::uint64_t hoped) {
    std::unique_lock lock(mutex);
    if (released < need && !stop.load(std::memory_order_relaxed)) {
      scanner_waits = true;
      scanner_wants = hoped;
      // The hasher takes whatever is published once the scanner waits.
      if (hasher_waits && !cuts.empty()) changed.notify_all();
      changed.wait(lock, [&] { return stop.load(std::memory_order_relaxed) || released >= hoped; });
      scanner_waits = false;
    }
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    return released;
  }

  // Hashing side: the bytes before `offset` are hashed.
  void release(std::uint64_t offset) {
    std::lock_guard lock(mutex);
    released = offset;
    if (scanner_waits && released >= scanner_wants) changed.notify_all();
  }

  // Hashing side: moves the published cuts into `out` once there are enough
  // to be worth waking for (or the scanner waits for room, or it is done);
  // false once nothing more will come.
  bool take_cuts(std::uint64_t hashed_to, std::deque<PublishedCut>& out) {
    std::unique_lock lock(mutex);
    auto enough = [&] { return done || (!cuts.empty() && (scanner_waits || cut_to - hashed_to >= kHasherWakeBytes)); };
    if (!enough()) {
      hasher_waits = true;
      hasher_wants = hashed_to + kHasherWakeBytes;
      changed.wait(lock, enough);
      hasher_waits = false;
    }
    if (cuts.empty()) return false;
    out.insert(out.end(), cuts.begin(), cuts.end());
    cuts.clear();
    return true;
  }

  const PatchChunkerContext& context;
  PatchChunkerSource& source;
  const std::uint64_t end;
  const std::size_t buffer_len;
  const HugePageBuffer buffer;
  const std::uint64_t start;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PublishedCut> cuts;           // published, from the hasher's position on
  std::uint64_t cut_to;                    // the end of the last published chunk
  std::uint64_t released;                  // the hasher is through the bytes before this
  std::optional<PatchChunkerError> error;  // what ended the range early, once done
  bool done = false;                       // the scanner has published all it will
  bool scanner_waits = false;
  std::uint64_t scanner_wants = 0;  // the `released` it waits for
  bool hasher_waits = false;
  std::uint64_t hasher_wants = 0;  // the `cut_to` it waits for
  std::atomic<bool> stop{false};   // set under the mutex; read between the scanner's reads without it
  std::thread thread;
};

// The one-buffer stream's chunks, with the reading and the boundary scan on
// a thread of their own while the calling thread hashes: the hashing, the
// larger part of the work, then runs beside the kernel's copies out of the
// page cache and the scan instead of after them. The chunks are hashed where
// the scanning thread read them.
class ScanAheadStream final : public ChunkedRangeStreamBody {
 public:
  ScanAheadStream(std::uint64_t max_read_len, const PatchChunkerContext& context, PatchChunkerSource& source,
                  std::uint64_t start, std::uint64_t end)
      : max_read_len_(max_read_len),
        context_(context),
        source_(source),
        start_(start),
        end_(std::max(start, end)),
        chunk_offset_(start) {}

  bool finished() const override { return finished_; }

  std::optional<ChunkedRangeItem> next() override {
    if (finished_) return std::nullopt;
    if (!batched_.empty()) return take_batched();
    if (!started_) {
      started_ = true;
      if (start_ == end_) return finish();
      start();
    }
    if (plain_) return forward();
    if (cuts_.empty() && !pipeline_->take_cuts(chunk_offset_, cuts_)) {
      auto error = std::move(pipeline_->error);
      finish();
      if (error) return std::unexpected(std::move(*error));
      return std::nullopt;
    }
    return emit_batch();
  }

 private:
  // Starts the scanning thread, or else the one-buffer stream: bytes already
  // in memory need no reads, and without the thread there is nothing to run
  // beside.
  void start() {
    if (auto bytes = source_.in_memory(); end_ > bytes.size()) {
      try {
        auto pipeline = std::make_unique<Pipeline>(context_, source_, start_, end_);
        pipeline->thread = std::thread([p = pipeline.get()] { p->scan(); });
        pipeline_ = std::move(pipeline);
        return;
      } catch (const std::system_error&) {
      } catch (const std::bad_alloc&) {
      }
    }
    plain_.emplace(chunk_file(max_read_len_, context_, source_, start_, end_));
  }

  std::optional<ChunkedRangeItem> forward() {
    auto item = plain_->next();
    if (!item || !*item) finish();
    return item;
  }

  // Hashes the next batch of cut chunks where they lie, then gives their
  // bytes back. They were written on the scanning thread's core, so both the
  // published bytes after the batch and, within it, each next group of
  // leaves are fetched while the batch is hashed: without either fetch the
  // hashing waited for the other core's cache (1 GiB in 0.28 s and 0.22 s
  // against 0.20 s with both).
  ChunkedRangeItem emit_batch() {
    std::vector<std::span<const std::uint8_t>> ranges;
    std::size_t bytes = 0;
    while (!cuts_.empty() && bytes < kBatchBytes && ranges.size() < kBatchChunks) {
      ranges.emplace_back(cuts_.front().bytes, cuts_.front().len);
      bytes += cuts_.front().len;
      cuts_.pop_front();
    }
    // The chunks after a lap's last one lie at the buffer's start.
    std::size_t fetch = 0;
    for (const PublishedCut& c : cuts_) {
      if (fetch >= kBatchBytes || c.bytes != cuts_.front().bytes + fetch) break;
      fetch += c.len;
    }
    const auto fetch_bytes =
        cuts_.empty() ? std::span<const std::uint8_t>() : std::span(cuts_.front().bytes, std::min(fetch, kBatchBytes));
    hash_batch(ranges, context_.hash_kind, fetch_bytes, RangeBytes::in_memory, chunk_offset_, batched_);
    pipeline_->release(chunk_offset_);
    return take_batched();
  }

  ChunkedRangeItem take_batched() {
    ChunkedRangeItem item = std::move(batched_.front());
    batched_.pop_front();
    return item;
  }

  std::nullopt_t finish() {
    finished_ = true;
    batched_.clear();
    cuts_.clear();
    pipeline_.reset();
    plain_.reset();
    return std::nullopt;
  }

  std::uint64_t max_read_len_;
  const PatchChunkerContext& context_;
  PatchChunkerSource& source_;
  std::uint64_t start_;
  std::uint64_t end_;
  std::uint64_t chunk_offset_;
  std::unique_ptr<Pipeline> pipeline_;
  std::deque<PublishedCut> cuts_;         // taken from the pipeline, not yet hashed
  std::deque<ChunkedRangeItem> batched_;  // hashed, not yet taken
  std::optional<ChunkedRangeStream> plain_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

ChunkedRangeStream chunk_file_scanning_ahead(std::uint64_t max_read_len, const PatchChunkerContext& context,
                                             PatchChunkerSource& source, std::uint64_t start, std::uint64_t end) {
  return ChunkedRangeStream(std::make_unique<ScanAheadStream>(max_read_len, context, source, start, end));
}

}  // namespace patcher_chunker::file_types::generic
