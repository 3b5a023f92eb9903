#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "patcher-chunker/chunker/digest_workers.hpp"
#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher-chunker/file_types/generic/cut_search.hpp"
#include "patcher-chunker/file_types/generic/generic.hpp"

namespace patcher_chunker::file_types::generic {

namespace {

// The same cuts as the one-buffer stream, but a whole read window is scanned
// at a time: while the caller's thread scans window k, the workers hash the
// chunks of window k-1 and read window k+1, so reading, scanning and hashing
// run side by side and each chunk is hashed soon after it was read. Three
// buffers take turns; each holds room for an unfinished chunk in front of its
// window, where the end of the previous window is copied before the scan.
class WindowStream final : public ChunkedRangeStreamBody {
 public:
  WindowStream(std::uint64_t max_read_len, DigestWorkers& workers, const PatchChunkerContext& context,
               PatchChunkerSource& source, std::uint64_t start, std::uint64_t end)
      : max_read_len_(max_read_len),
        workers_(workers),
        context_(context),
        source_(source),
        end_(std::max(start, end)),
        next_read_(start),
        scanned_to_(start),
        chunk_offset_(start) {}

  ~WindowStream() override {
    // The workers use the buffers, the source and the chunk list.
    wait_all();
  }
  WindowStream(const WindowStream&) = delete;
  WindowStream& operator=(const WindowStream&) = delete;

  bool finished() const override { return finished_ && ready_.empty(); }

  std::optional<ChunkedRangeItem> next() override {
    while (ready_.empty()) {
      if (finished_) return std::nullopt;
      step();
    }
    auto item = std::move(ready_.front());
    ready_.pop_front();
    return item;
  }

 private:
  struct Cut {
    std::size_t at = 0;  // in its buffer
    ChunkedRange range;
  };

  struct Buffer {
    // Not zeroed first: every byte scanned or hashed has been read or copied in.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t read_len = 0;  // bytes of the window behind the reserve
  };

  void step() {
    if (!started_) {
      started_ = true;
      if (next_read_ == end_) return end_stream();
      window_ = std::size_t(std::min(end_ - next_read_, max_read_len_));
      reserve_ = std::size_t(std::min<std::uint64_t>(context_.max_chunk_len, end_ - next_read_));
      for (auto& buffer : buffers_) buffer.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(reserve_ + window_);
      start_read(0);
    }
    if (!reading_) return end_stream();  // nothing is left to read and no tail is carried
    read_batch_.wait();
    reading_ = false;
    if (read_error_) return fail(std::move(*read_error_));
    const int current = read_buffer_;
    auto& buffer = buffers_[std::size_t(current)];
    const std::size_t begin = reserve_ - tail_len_;
    if (tail_len_ > 0) {
      // The previous buffer may still be hashed; its tail is no chunk yet and nobody writes it.
      std::memcpy(buffer.bytes.get() + begin, buffers_[std::size_t(tail_buffer_)].bytes.get() + tail_at_, tail_len_);
    }
    scanned_to_ += buffer.read_len;
    if (next_read_ < end_) start_read((current + 1) % 3);

    std::vector<Cut> cuts;
    auto scan = scan_window(buffer, begin, cuts);
    collect();
    if (!cuts.empty()) start_digests(current, std::move(cuts));
    if (!scan) return fail(std::move(scan.error()));
    tail_buffer_ = current;
    if (!reading_ && tail_len_ == 0) end_stream();
  }

  // Cuts every chunk whose end is known; the unfinished rest becomes the tail.
  std::expected<void, PatchChunkerError> scan_window(const Buffer& buffer, std::size_t begin, std::vector<Cut>& cuts) {
    const std::size_t stop = reserve_ + buffer.read_len;
    const bool more = scanned_to_ < end_;
    std::size_t at = begin;
    while (at < stop) {
      const std::size_t left = stop - at;
      auto cut = find_cut(context_, std::span<const std::uint8_t>(buffer.bytes.get() + at, left));
      if (!cut) {
        tail_len_ = 0;
        return std::unexpected(std::move(cut.error()));
      }
      // A cut at the end of what was read may only lie there because the
      // rest is not read yet: carry it over to the next window.
      if (*cut == left && left < context_.max_chunk_len && more) break;
      Cut c;
      c.at = at;
      c.range.offset = chunk_offset_;
      c.range.length = *cut;
      cuts.push_back(std::move(c));
      chunk_offset_ += *cut;
      at += *cut;
    }
    tail_at_ = at;
    tail_len_ = stop - at;
    return {};
  }

  void start_read(int index) {
    auto& buffer = buffers_[std::size_t(index)];
    buffer.read_len = std::size_t(std::min<std::uint64_t>(end_ - next_read_, window_));
    const std::uint64_t offset = next_read_;
    next_read_ += buffer.read_len;
    read_buffer_ = index;
    reading_ = true;
    workers_.submit(
        read_batch_, 1,
        [this, &buffer, offset](std::size_t) {
          auto r = source_.read_at(offset, std::span(buffer.bytes.get() + reserve_, buffer.read_len));
          if (!r) read_error_ = std::move(r.error());
        },
        true);
  }

  void start_digests(int index, std::vector<Cut> cuts) {
    hashed_ = std::move(cuts);
    const std::uint8_t* base = buffers_[std::size_t(index)].bytes.get();
    const std::uint8_t kind = context_.hash_kind;
    // One task per worker over neighbouring chunks: a hand-off per chunk
    // costs more in wake-ups than small chunks take to hash.
    const std::size_t tasks = std::clamp<std::size_t>(workers_.threads(), 1, hashed_.size());
    hashing_ = true;
    workers_.submit(digest_batch_, tasks, [this, base, kind, tasks](std::size_t task) {
      const std::size_t n = hashed_.size();
      for (std::size_t i = task * n / tasks; i < (task + 1) * n / tasks; ++i) {
        Cut& c = hashed_[i];
        c.range.digest = compute_chunk_digest(std::span(base + c.at, std::size_t(c.range.length)), kind);
        c.range.id = chunk_id_from_digest(c.range.digest);
      }
    });
  }

  // Ends the running digests and queues their chunks in order.
  void collect() {
    if (!hashing_) return;
    digest_batch_.wait();
    hashing_ = false;
    for (auto& c : hashed_) ready_.push_back(std::move(c.range));
    hashed_.clear();
  }

  void wait_all() {
    if (reading_) read_batch_.wait();
    reading_ = false;
    if (hashing_) digest_batch_.wait();
  }

  // The chunks cut before the error come first; nothing runs on after it.
  void fail(PatchChunkerError error) {
    collect();
    wait_all();
    ready_.push_back(std::unexpected(std::move(error)));
    release();
  }

  void end_stream() {
    collect();
    release();
  }

  void release() {
    finished_ = true;
    for (auto& buffer : buffers_) buffer.bytes.reset();
  }

  std::uint64_t max_read_len_;
  DigestWorkers& workers_;
  const PatchChunkerContext& context_;
  PatchChunkerSource& source_;
  std::uint64_t end_;
  std::uint64_t next_read_;   // end of the last read started
  std::uint64_t scanned_to_;  // end of the window being scanned
  std::uint64_t chunk_offset_;
  std::size_t window_ = 0;
  std::size_t reserve_ = 0;
  Buffer buffers_[3];
  int read_buffer_ = 0;
  int tail_buffer_ = 0;
  std::size_t tail_at_ = 0;
  std::size_t tail_len_ = 0;
  DigestWorkers::Batch read_batch_;
  std::optional<PatchChunkerError> read_error_;  // written by the read task
  bool reading_ = false;
  std::vector<Cut> hashed_;  // the workers fill in the digests while hashing_
  DigestWorkers::Batch digest_batch_;
  bool hashing_ = false;
  std::deque<ChunkedRangeItem> ready_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

ChunkedRangeStream chunk_file_with_workers(std::uint64_t max_read_len, DigestWorkers& workers,
                                           const PatchChunkerContext& context, PatchChunkerSource& source,
                                           std::uint64_t start, std::uint64_t end) {
  return ChunkedRangeStream(std::make_unique<WindowStream>(max_read_len, workers, context, source, start, end));
}

}  // namespace patcher_chunker::file_types::generic
