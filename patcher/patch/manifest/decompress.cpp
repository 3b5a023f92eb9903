#include "patcher/patch/manifest/decompress.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <cstring>
#include <new>

#include "runtime/log.hpp"

namespace patcher::patch::manifest_reader {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

PatcherError decompress_error(std::string_view what) {
  return PatcherError::invalid_data(fmt::format("Error decompressing manifest body: {}", what));
}

}  // namespace

PatcherResult<void> check_zstd_magic(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::unexpected(PatcherError::invalid_data("Compressed data too small for zstd frame"));
  const std::uint32_t magic = std::uint32_t{body[0]} | std::uint32_t{body[1]} << 8 | std::uint32_t{body[2]} << 16 |
                              std::uint32_t{body[3]} << 24;
  if (magic != 0xFD2FB528u && (magic & 0xFFFFFFF0u) != 0x184D2A50u) {
    return std::unexpected(PatcherError::invalid_data(fmt::format("Invalid zstd magic number: 0x{:08X}", magic)));
  }
  return {};
}

PatcherResult<BodyBuffer> decompress_body(std::span<const std::uint8_t> compressed, std::uint32_t announced_size) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::manifest_reader", "decompress_body");
  BodyBuffer out;
  auto grow = [&out](std::size_t capacity) {
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
    if (out.size_ != 0) std::memcpy(bigger.get(), out.data_.get(), out.size_);
    out.data_ = std::move(bigger);
    out.capacity_ = capacity;
  };
  try {
    if (announced_size != 0) grow(std::min<std::size_t>(announced_size, kMaxInitialReserve));
  } catch (const std::bad_alloc& e) {
    return std::unexpected(PatcherError::invalid_data(std::string("Error reserving manifest body: ") + e.what()));
  }
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(decompress_error("zstd could not allocate a decompression context"));

  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t last = 0;
  try {
    for (;;) {
      if (out.size_ == out.capacity_) grow(std::max<std::size_t>(out.capacity_ * 2, ZSTD_DStreamOutSize()));
      ZSTD_outBuffer o{out.data_.get(), out.capacity_, out.size_};
      last = ZSTD_decompressStream(dctx.get(), &o, &in);
      out.size_ = o.pos;
      if (ZSTD_isError(last)) return std::unexpected(decompress_error(ZSTD_getErrorName(last)));
      if (in.pos < in.size) continue;
      // 0: the last frame is complete and flushed. Otherwise, with room left
      // in the output, the decoder has flushed all it can: the frame is cut.
      if (last == 0 || o.pos < o.size) break;
    }
  } catch (const std::bad_alloc& e) {
    return std::unexpected(decompress_error(e.what()));
  }
  if (last != 0) return std::unexpected(decompress_error("incomplete frame"));
  return out;
}

}  // namespace patcher::patch::manifest_reader
