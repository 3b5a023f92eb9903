#include "patcher-chunker/file_types/generic/cut_search.hpp"

#include <algorithm>
#include <bit>

#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher-chunker/file_types/generic/gear_tables.hpp"
#include "patcher-chunker/file_types/generic/vector_scan.hpp"

namespace patcher_chunker::file_types::generic {

namespace {

std::uint32_t prime(const GearTable& table, const std::uint8_t* window32) {
  std::uint32_t h = 0;
  for (int i = 0; i < 32; ++i) h = 2 * h + table[window32[i]];
  return h;
}

std::size_t masked_cut(const PatchChunkerContext& ctx, std::span<const std::uint8_t> data) {
  const auto& table = masked_gear_table();
  const std::size_t m = ctx.min_chunk_len;
  const std::size_t r = data.size();
  const std::size_t last = std::min<std::size_t>(ctx.max_chunk_len, r);
  const unsigned log2_avg = unsigned(std::bit_width(ctx.avg_chunk_len) - 1);
  const std::uint32_t mask_small = 0xFFFFFFFFu >> ((2u - log2_avg) & 31u);
  const std::uint32_t mask_large = 0xFFFFFFFFu >> ((30u - log2_avg) & 31u);

  std::uint32_t h = prime(table, data.data() + m - 32);
  if ((h & mask_small) == 0) return m;
  const std::size_t e1 = std::min<std::size_t>({ctx.avg_chunk_len, ctx.max_chunk_len, r});
  std::size_t p = m + 1;
  for (; p <= e1; ++p) {
    h = 2 * h + table[data[p - 1]];
    if ((h & mask_small) == 0) return p;
  }
  for (p = std::max(m, e1) + 1; p <= last; ++p) {
    h = 2 * h + table[data[p - 1]];
    if ((h & mask_large) == 0) return p;
  }
  return last;
}

// Lanes shorter than this cost more to prime (31 bytes each) than they save.
constexpr std::size_t kMinFittedLane = 64;

// The default lane length, or for a span too short to hold a block of such
// lanes, the longest lane (a multiple of the 16-step inner loop) whose block
// still fits, so that the widest unit covers the span instead of handing most
// of it to the narrower ones; 0 when no block worth priming fits.
std::size_t fitted_lane_len(std::size_t lanes, std::size_t default_lane, std::size_t span) {
  if (span / lanes >= default_lane) return default_lane;
  const std::size_t lane = span / lanes / 16 * 16;
  return lane >= kMinFittedLane ? lane : 0;
}

// Below this many bytes the scalar loop finishes a level sooner than one more
// vector block with its priming would.
constexpr std::size_t kMinVectorRest = 256;

using ScanFn = ScanResult (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint32_t, std::uint32_t, std::size_t,
                              bool);

struct Scanner {
  ScanFn scan;
  // The unit the context's max_scan_lanes names (16, 8 or 4), and the lanes
  // of one block, which the 16-lane unit with VAES runs in four registers.
  std::size_t unit;
  std::size_t lanes;
  std::size_t default_lane;
  // Lengths of a block's last lanes that end the level: fit_base plus
  // a multiple of fit_step, at least kMinFittedLane when fit_base is 0.
  std::size_t fit_base;
  std::size_t fit_step;
};

// The vector scanners a context runs on this processor, widest first.
struct Scanners {
  Scanner list[3];
  std::size_t count = 0;
};

Scanners scanners_for(const PatchChunkerContext& ctx) {
  // A level above what the processor has would stop the process on an
  // unknown instruction; the cuts are the same at every level, so run lower.
  const std::uint32_t simd_level = std::min(ctx.simd_level, highest_simd_level());
  Scanners out;
  auto add = [&](std::uint32_t needs, const Scanner& s) {
    if (simd_level >= needs && s.unit <= ctx.max_scan_lanes) out.list[out.count++] = s;
  };
  // One 16-lane unit runs: with 512-bit AES at level 4 (blocks of 64 lanes
  // in four registers); at level 3 with 128-bit AES (one register) where the
  // processor has AVX-512BW, which scans faster than 8 lanes.
  if (simd_level >= kSimdAvx512Vaes) {
    add(kSimdAvx512Vaes, {scan_16_lanes, 16, kLanes16, kDefaultLaneLen16, kFitBase16, kFitStep16});
  } else if (has_avx512bw()) {
    add(kSimdAesAvx2, {scan_16_lanes_aesni, 16, 16, kDefaultLaneLenAesni16, kFitBase16, kFitStep16});
  }
  add(kSimdAesAvx2, {scan_8_lanes, 8, 8, kDefaultLaneLen8, 0, 16});
  add(kSimdAesSse, {scan_4_lanes, 4, 4, kDefaultLaneLen4, 0, 16});
  return out;
}

// Scans positions pos+1 .. end of one threshold level; updates pos and h.
bool scan_level(const PatchChunkerContext& ctx, const std::uint8_t* chunk, std::size_t& pos, std::size_t end,
                std::uint32_t& h, std::uint32_t threshold, bool fetch_ahead) {
  const auto& table = threshold_gear_table();
  // Positions level_start+1 .. pos have been tested against this level's
  // threshold without firing, so a block may start anywhere in that stretch
  // and still report exactly the first firing position after pos.
  const std::size_t level_start = pos;
  auto scalar_to = [&](std::size_t stop) {
    for (; pos < stop; ++pos) {
      h = 2 * h + table[chunk[pos]];
      if ((h ^ 0x80000000u) <= threshold) {
        ++pos;
        return true;
      }
    }
    return false;
  };
  const Scanners scanners = scanners_for(ctx);
  if (scanners.count != 0) {
    if (ctx.scan_alignment != 0) {
      // Let the vector loads of lane 0 start on an aligned address.
      const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(chunk + pos);
      const std::size_t skip = std::size_t((ctx.scan_alignment - addr % ctx.scan_alignment) % ctx.scan_alignment);
      if (scalar_to(std::min(end, pos + skip))) return true;
    }
    for (std::size_t i = 0; i < scanners.count; ++i) {
      const Scanner& scanner = scanners.list[i];
      if (ctx.lane_len == 0 && end - pos >= kMinVectorRest) {
        // Whole blocks of the default lane length, then what is left in one
        // block of shorter lanes that ends at `end` and starts early, over
        // positions already tested, instead of leaving the rest to the
        // narrower units and the scalar loop.
        ScanResult res = scanner.scan(chunk, pos, end, h, threshold, scanner.default_lane, fetch_ahead);
        pos = res.pos;
        h = res.hash;
        if (res.cut) return true;
        const std::size_t rest = end - pos;
        const std::size_t per_lane = (rest + scanner.lanes - 1) / scanner.lanes;
        const std::size_t lane =
            scanner.fit_base == 0
                ? std::max(kMinFittedLane, (per_lane + scanner.fit_step - 1) / scanner.fit_step * scanner.fit_step)
                : scanner.fit_base + (std::max(per_lane, scanner.fit_base) - scanner.fit_base + scanner.fit_step - 1) /
                                         scanner.fit_step * scanner.fit_step;
        if (rest >= kMinVectorRest && scanner.lanes * lane <= end - level_start) {
          const std::size_t from = end - scanner.lanes * lane;
          res = scanner.scan(chunk, from, end, prime(table, chunk + from - 32), threshold, lane, fetch_ahead);
          pos = res.pos;
          h = res.hash;
          if (res.cut) return true;
        }
      }
      // Blocks of the default lane length first; what is left (less than
      // one such block) in one block of shorter lanes, still on this unit.
      for (int pass = 0; pass < (ctx.lane_len != 0 ? 1 : 2); ++pass) {
        const std::size_t lane = ctx.lane_len != 0 ? std::size_t(ctx.lane_len)
                                                   : fitted_lane_len(scanner.lanes, scanner.default_lane, end - pos);
        if (lane == 0) break;
        ScanResult res = scanner.scan(chunk, pos, end, h, threshold, lane, fetch_ahead);
        pos = res.pos;
        h = res.hash;
        if (res.cut) return true;
      }
    }
  }
  return scalar_to(end);
}

}  // namespace

std::size_t widest_scan_lanes(const PatchChunkerContext& context) {
  const Scanners scanners = scanners_for(context);
  return scanners.count != 0 ? scanners.list[0].lanes : 0;
}

namespace {

std::size_t threshold_cut(const PatchChunkerContext& ctx, std::span<const std::uint8_t> data, bool fetch_ahead) {
  const std::size_t m = ctx.min_chunk_len;
  const std::size_t last = std::min<std::size_t>(ctx.max_chunk_len, data.size());
  const std::uint64_t a1 = std::uint64_t(ctx.avg_chunk_len) + 1;
  const std::uint32_t t = std::uint32_t((std::uint64_t(1) << 32) / a1);
  const std::uint32_t thresholds[3] = {t, std::uint32_t(2 * t), std::uint32_t(4 * t)};
  const std::size_t bounds[3] = {std::min(std::size_t(double(a1) * 0.5), last),
                                 std::min(std::size_t(double(a1) * 1.5), last), last};

  std::uint32_t h = prime(threshold_gear_table(), data.data() + m - 32);
  if ((h ^ 0x80000000u) <= thresholds[0]) return m;
  std::size_t pos = m;
  for (int level = 0; level < 3; ++level) {
    if (bounds[level] <= pos) continue;
    if (scan_level(ctx, data.data(), pos, bounds[level], h, thresholds[level], fetch_ahead)) return pos;
  }
  return last;
}

}  // namespace

std::expected<std::size_t, PatchChunkerError> find_cut(const PatchChunkerContext& ctx, std::span<const std::uint8_t> data,
                                                       CutBytes bytes) {
  if (ctx.min_chunk_len == 0 || ctx.avg_chunk_len == 0 || ctx.max_chunk_len == 0) {
    return std::unexpected(PatchChunkerError::invalid_state("PatchChunkerContext missing chunking parameters"));
  }
  if (ctx.max_chunk_len < ctx.min_chunk_len) {
    return std::unexpected(PatchChunkerError::invalid_data("Chunker max_chunk_len smaller than min_chunk_len"));
  }
  if (data.size() <= ctx.min_chunk_len) return data.size();
  if (ctx.min_chunk_len < 32) return std::unexpected(PatchChunkerError::invalid_state("Chunker min_chunk_len < 32"));
  return ctx.chunking_version >= 4 ? threshold_cut(ctx, data, bytes == CutBytes::in_memory) : masked_cut(ctx, data);
}

}  // namespace patcher_chunker::file_types::generic
