/*
 * Wraps one error as a whole stream: the first next() yields it, later calls report the end.
 */
#include "patcher-chunker/chunker/stream.hpp"

namespace patcher_chunker {

namespace {
class SingleErrorStream final : public ChunkedRangeStreamBody {
 public:
  explicit SingleErrorStream(PatchChunkerError error) : error_(std::move(error)) {}
  std::optional<ChunkedRangeItem> next() override {
    if (!error_) return std::nullopt;
    auto error = std::move(*error_);
    // Moving the value out leaves the optional engaged, so without this reset the stream would
    // never finish.
    error_.reset();
    return std::unexpected(std::move(error));
  }
  bool finished() const override { return !error_; }

 private:
  std::optional<PatchChunkerError> error_;
};
}  // namespace

ChunkedRangeStream ChunkedRangeStream::single_error(PatchChunkerError error) {
  return ChunkedRangeStream(std::make_unique<SingleErrorStream>(std::move(error)));
}

}  // namespace patcher_chunker
