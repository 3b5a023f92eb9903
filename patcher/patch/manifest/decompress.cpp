#include "patcher/patch/manifest/decompress.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "runtime/log.hpp"

namespace patcher::patch::manifest_reader {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

PatcherError decompress_error(std::string_view what) {
  return PatcherError::invalid_data(fmt::format("Error decompressing manifest body: {}", what));
}

constexpr std::size_t kHugePage = 2u << 20;

// The total decompressed size when every frame states its own, else nothing.
std::optional<std::size_t> stated_size(std::span<const std::uint8_t> body) {
  std::size_t total = 0;
  while (!body.empty()) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(body.data(), body.size());
    if (ZSTD_isError(frame) || frame > body.size()) return std::nullopt;
    const unsigned long long content = ZSTD_getFrameContentSize(body.data(), frame);
    if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    if (content > kMaxInitialReserve - std::min<std::size_t>(total, kMaxInitialReserve)) return std::nullopt;
    total += static_cast<std::size_t>(content);
    body = body.subspan(frame);
  }
  return total;
}

}  // namespace

void BodyBuffer::Free::operator()(std::uint8_t* p) const { std::free(p); }

void BodyBuffer::grow(std::size_t capacity) {
  // Large bodies sit in huge pages where the system allows: a fresh buffer
  // of tens of MiB otherwise costs one page fault per 4 KiB.
  const bool huge = capacity >= 2 * kHugePage;
  const std::size_t rounded = huge ? (capacity + kHugePage - 1) / kHugePage * kHugePage : capacity;
  void* raw = huge ? std::aligned_alloc(kHugePage, rounded) : std::malloc(rounded);
  if (raw == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge) (void)::madvise(raw, rounded, MADV_HUGEPAGE);
#endif
  std::unique_ptr<std::uint8_t, Free> bigger(static_cast<std::uint8_t*>(raw));
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = rounded;
}

PatcherResult<void> check_zstd_magic(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::unexpected(PatcherError::invalid_data("Compressed data too small for zstd frame"));
  const std::uint32_t magic = std::uint32_t{body[0]} | std::uint32_t{body[1]} << 8 | std::uint32_t{body[2]} << 16 |
                              std::uint32_t{body[3]} << 24;
  if (magic != 0xFD2FB528u && (magic & 0xFFFFFFF0u) != 0x184D2A50u) {
    return std::unexpected(PatcherError::invalid_data(fmt::format("Invalid zstd magic number: 0x{:08X}", magic)));
  }
  return {};
}

PatcherResult<BodyBuffer> decompress_body(std::span<const std::uint8_t> compressed, std::uint32_t announced_size,
                                          std::uint64_t cap) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::manifest_reader", "decompress_body");
  const auto too_large = [cap] { return decompress_error(fmt::format("output exceeds {} bytes", cap)); };
  // The buffer never holds more than one byte past the cap: that byte is
  // how a body that goes on is told from one that ends exactly there.
  const std::size_t most = cap == 0 || cap >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(cap) + 1;
  BodyBuffer out;
  try {
    if (announced_size != 0) out.grow(std::min<std::size_t>(announced_size, kMaxInitialReserve));
  } catch (const std::bad_alloc& e) {
    return std::unexpected(PatcherError::invalid_data(std::string("Error reserving manifest body: ") + e.what()));
  }
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(decompress_error("zstd could not allocate a decompression context"));

  // Fast path: every frame states its size and the total fits the first
  // reservation, so one call decodes straight into the buffer. Anything
  // else, failures included, goes the streaming way, which reports them.
  const std::optional<std::size_t> known = stated_size(compressed);
  if (known && cap != 0 && *known > cap) return std::unexpected(too_large());
  if (known && *known <= kMaxInitialReserve) {
    try {
      if (out.capacity_ < *known || out.capacity_ == 0) out.grow(std::max<std::size_t>(*known, 1));
    } catch (const std::bad_alloc& e) {
      return std::unexpected(decompress_error(e.what()));
    }
    const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data_.get(), out.capacity_, compressed.data(),
                                              compressed.size());
    if (!ZSTD_isError(n) && n == *known) {
      out.size_ = n;
      return out;
    }
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
  }

  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t last = 0;
  try {
    for (;;) {
      if (out.size_ == out.capacity_) {
        if (out.size_ >= most) return std::unexpected(too_large());
        out.grow(std::min(std::max<std::size_t>(out.capacity_ * 2, ZSTD_DStreamOutSize()), most));
      }
      // The room offered stops at the cap (plus its one telling byte).
      const std::size_t room = std::min(out.capacity_, most);
      ZSTD_outBuffer o{out.data_.get(), room, out.size_};
      last = ZSTD_decompressStream(dctx.get(), &o, &in);
      out.size_ = o.pos;
      if (ZSTD_isError(last)) return std::unexpected(decompress_error(ZSTD_getErrorName(last)));
      if (out.size_ >= most) return std::unexpected(too_large());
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
