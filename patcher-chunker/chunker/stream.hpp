#pragma once
// ChunkedRangeStream: a synchronous pull stream. No chunker stream ever waits
// for anything, so instead of an asynchronous poll with a "pending" result,
// `next()` does the work and returns an item, an error, or the end
// (std::nullopt). An error is always the last item. A stream may move between
// threads between calls but is used by one thread at a time; dropping it
// releases every buffer and pending item.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "patcher-chunker/chunker/chunked_range.hpp"
#include "patcher-chunker/chunker/error.hpp"

namespace patcher_chunker {

using ChunkedRangeItem = std::expected<ChunkedRange, PatchChunkerError>;

struct StreamSizeHint {
  std::uint64_t lower = 0;
  std::optional<std::uint64_t> upper;  // 0 once the stream has finished, else unknown
};

class ChunkedRangeStreamBody {
 public:
  virtual ~ChunkedRangeStreamBody() = default;
  virtual std::optional<ChunkedRangeItem> next() = 0;
  virtual bool finished() const = 0;
};

class ChunkedRangeStream {
 public:
  explicit ChunkedRangeStream(std::unique_ptr<ChunkedRangeStreamBody> body) : body_(std::move(body)) {}

  std::optional<ChunkedRangeItem> next() { return body_->next(); }
  StreamSizeHint size_hint() const {
    return body_->finished() ? StreamSizeHint{0, 0} : StreamSizeHint{0, std::nullopt};
  }

  // A stream whose only item is `error`.
  static ChunkedRangeStream single_error(PatchChunkerError error);

 private:
  std::unique_ptr<ChunkedRangeStreamBody> body_;
};

}  // namespace patcher_chunker
