/*
 * Folds progress events into a pass's open segment and derives from it the bytes done, the bytes
 * left and a percentage that does not fall. record_progress opens and closes segments as stage or
 * kind changes; figures computes without changing the entry, and report stores the highest
 * percentage reached. Sums and differences stop at the 64-bit limits instead of wrapping.
 */
#include "duskline/patch_state/download_pass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace duskline::patch_state::download_pass {

namespace {

std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What a background segment had left when it closed.
std::uint64_t background_left(const PassEntry& e) {
  // With baseline 500 and 30 of 100 bytes done, stage 2 leaves 70, while another stage leaves
  // max(70, 470) = 470.
  const auto left = sub0(e.segment_total, e.segment_downloaded);
  if (e.segment_stage == 2) return left;
  return std::max(left, sub0(e.segment_baseline, e.segment_downloaded));
}

std::uint64_t to_u64_ms(double ms) {
  // Written as a negation so that NaN gives 0 too.
  if (!(ms > 0)) return 0;
  // The constant rounds to 2^64 as a double, and casting a value that large to 64 bits is
  // undefined.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

void close_segment(PassEntry& e) {
  if (e.segment_stage == -1) return;
  e.pass.downloaded_bytes = add_sat(e.pass.downloaded_bytes, e.segment_downloaded);
  // Must come before the resets below, which clear what background_left reads.
  if (e.segment_background) e.pass.background_remaining_bytes = background_left(e);
  e.segment_stage = -1;
  e.segment_downloaded = e.segment_total = e.segment_baseline = 0;
  e.segment_background = false;
}

Figures figures(const PassEntry& e) {
  Figures f;
  if (e.segment_stage == -1) {
    f.downloaded = e.pass.downloaded_bytes;
    f.total = add_sat(e.pass.downloaded_bytes, e.pass.background_remaining_bytes.value_or(0));
    f.left = f.total - f.downloaded;
    return f;
  }
  f.downloaded = add_sat(e.pass.downloaded_bytes, e.segment_downloaded);
  f.left = sub0(e.segment_total, e.segment_downloaded);
  if (e.segment_background && e.segment_stage != 2) f.left = std::max(f.left, sub0(e.segment_baseline, e.segment_downloaded));
  // With 100 bytes committed, 40 of 60 done and baseline 200, left is 20 + 200 = 220 and total is
  // 360.
  if (!e.segment_background) f.left = add_sat(f.left, e.segment_baseline);
  f.total = add_sat(f.downloaded, f.left);
  return f;
}

ProductProgress report(PassEntry& e) {
  const auto f = figures(e);
  std::uint32_t hundredths = 0;
  if (f.total != 0) {
    // The product can exceed 64 bits, hence the wider type; 140 of 360 gives 3888, reported as
    // 38.88.
    const unsigned __int128 q = static_cast<unsigned __int128>(f.downloaded) * 10000u / f.total;
    hundredths = q > std::numeric_limits<std::uint32_t>::max() ? 10000u : static_cast<std::uint32_t>(q);
  }
  e.pass.reported_hundredths = std::max(e.pass.reported_hundredths, hundredths);
  ProductProgress p;
  p.overall_progress = e.pass.reported_hundredths / 100.0;
  p.total_bytes_to_download = f.total;
  p.total_bytes_downloaded = f.downloaded;
  return p;
}

std::optional<ProductProgress> progress(PassMap& passes, const ProductId& product, bool background) {
  auto it = passes.find(product);
  if (it == passes.end()) return std::nullopt;
  auto& e = it->second;
  if (e.segment_stage != -1 && e.segment_background == background) close_segment(e);
  return report(e);
}

std::optional<ProductProgress> record_progress(PassMap& passes, const ProductId& product, bool background,
                                               std::uint64_t downloaded, std::uint64_t total, std::int32_t stage,
                                               double speed_mbps) {
  auto it = passes.find(product);
  if (it == passes.end()) return std::nullopt;
  auto& e = it->second;
  if (e.segment_stage != -1 && (e.segment_stage != stage || e.segment_background != background)) close_segment(e);
  if (e.segment_stage == -1) {
    e.segment_downloaded = 0;
    // Read after the close above, which may just have stored what a background segment had left.
    e.segment_baseline = e.pass.background_remaining_bytes.value_or(0);
    e.segment_stage = stage;
    e.segment_background = background;
  }
  // Events carry running counts, so this replaces the value rather than adding to it.
  e.segment_downloaded = downloaded;
  e.segment_total = std::max(total, downloaded);
  auto p = report(e);
  const auto left = figures(e).left;
  // 8 Mbps is 1,000,000 bytes per second, so 5,000,000 bytes left give 5000 ms.
  const double bytes_per_second = 1'000'000.0 * speed_mbps * 0.125;
  p.total_time_remaining_ms =
      bytes_per_second > 0 && left != 0 ? to_u64_ms(static_cast<double>(left) / bytes_per_second * 1000.0) : 0;
  p.current_speed_mbps = left != 0 ? speed_mbps : 0;
  return p;
}

DownloadPass persisted(const PassEntry& entry) {
  // Closing a copy leaves the live segment open for further events.
  PassEntry copy = entry;
  close_segment(copy);
  return copy.pass;
}

}  // namespace duskline::patch_state::download_pass
