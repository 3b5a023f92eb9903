/*
 * Cuts a byte range into chunks by handing it to the front end that matches the file type.
 * ChunkFileRange only wraps its arguments in a DispatchStream; the first next() opens the front
 * end, and later calls pass its items through one at a time until it ends or fails. File types
 * without a case of their own go to the generic chunker, which runs in one of three ways depending
 * on the read settings.
 */
#include "patcher-chunker/chunker/chunker.hpp"

#include "patcher-chunker/chunker/file_type.hpp"
#include "patcher-chunker/file_types/front_ends.hpp"
#include "patcher-chunker/file_types/generic/generic.hpp"
#include "runtime/log.hpp"

namespace patcher_chunker {

namespace {

// Picks the front end on the first pull, forwards its items, and ends after
// the first error even if the front end would go on.
class DispatchStream final : public ChunkedRangeStreamBody {
 public:
  DispatchStream(const PatchChunkerReadSettings& settings, const PatchChunkerContext& context,
                 PatchChunkerSource& source, std::uint8_t file_type, std::uint64_t start, std::uint64_t end)
      : settings_(settings), context_(context), source_(source), file_type_(file_type), start_(start), end_(end) {}

  bool finished() const override { return finished_; }

  // Returns a chunk, an error, or nothing at the end. An error is handed out once, and each later
  // call returns nothing. finished() turns true only after the end or an error has been pulled, so
  // a caller may see false and still get nothing from the next call.
  std::optional<ChunkedRangeItem> next() override {
    if (finished_) return std::nullopt;
    if (!inner_) inner_.emplace(open_front_end());
    auto item = inner_->next();
    if (!item || !item->has_value()) {
      // Dropping the front end releases what it holds as soon as it is done. `finished_` must be
      // set along with it: with `inner_` empty and the flag still false, the next call would open
      // a new front end and cut the range again from `start_`.
      inner_.reset();
      finished_ = true;
    }
    return item;
  }

 private:
  ChunkedRangeStream open_front_end() {
    switch (PatchChunkerFileType(file_type_)) {
      case PatchChunkerFileType::UnrealPak:
        return PatchChunkerUnrealPak::ChunkFile(settings_, context_, source_, start_, end_);
      case PatchChunkerFileType::PE:
        return PatchChunkerPE::ChunkFile(settings_, context_, source_, start_, end_);
      case PatchChunkerFileType::ELF:
        return PatchChunkerELF::ChunkFile(settings_, context_, source_, start_, end_);
      case PatchChunkerFileType::Macho:
        return PatchChunkerMacho::ChunkFile(settings_, context_, source_, start_, end_);
      case PatchChunkerFileType::Unity:
        return PatchChunkerUnity::ChunkFile(settings_, context_, source_, start_, end_);
      case PatchChunkerFileType::RIFF:
        return PatchChunkerRIFF::ChunkFile(settings_, context_, source_, start_, end_);
      case PatchChunkerFileType::Wwise:
        // The two Wwise front ends receive only the range, not the source, settings or context.
        return file_types::wwise::chunk_file(start_, end_);
      case PatchChunkerFileType::WwisePack:
        return file_types::wwise_pack::chunk_file(start_, end_);
      default:
        // Digest workers take precedence: when they are set, `scan_ahead_from` is not consulted.
        if (settings_.digest_workers != nullptr) {
          return file_types::generic::chunk_file_with_workers(settings_.generic_max_read_len, *settings_.digest_workers,
                                                              context_, source_, start_, end_);
        }
        // The first test guards the unsigned subtraction: with start 10 and end 4 the difference
        // would wrap to a huge value and pass the threshold. An empty or reversed range therefore
        // goes to the plain generic chunker below. The threshold is inclusive.
        if (end_ > start_ && end_ - start_ >= settings_.scan_ahead_from) {
          return file_types::generic::chunk_file_scanning_ahead(settings_.generic_max_read_len, context_, source_,
                                                                start_, end_);
        }
        return file_types::generic::chunk_file(settings_.generic_max_read_len, context_, source_, start_, end_);
    }
  }

  const PatchChunkerReadSettings& settings_;
  const PatchChunkerContext& context_;
  PatchChunkerSource& source_;
  std::uint8_t file_type_;
  std::uint64_t start_;
  std::uint64_t end_;
  // Empty before the first pull and again after the last; `finished_` tells the two apart.
  std::optional<ChunkedRangeStream> inner_;
  bool finished_ = false;
};

}  // namespace

ChunkedRangeStream PatchChunker::ChunkFileRange(const PatchChunkerReadSettings& settings,
                                                const PatchChunkerContext& context, PatchChunkerSource& source,
                                                std::uint8_t file_type, std::uint64_t start, std::uint64_t end) {
  // Covers only the building of the stream; the cutting happens later, in the caller's next()
  // calls.
  runtime::log::Span span(runtime::log::Level::Info, "patcher_chunker::chunker", "PatchChunker::ChunkFileRange",
                          {{"category", "cpu"},
                           runtime::log::field("file_type", unsigned(file_type)),
                           {"start_offset", ""},
                           {"end_offset", ""},
                           runtime::log::field("max_read_len", settings.max_read_len)});
  return ChunkedRangeStream(std::make_unique<DispatchStream>(settings, context, source, file_type, start, end));
}

}  // namespace patcher_chunker
