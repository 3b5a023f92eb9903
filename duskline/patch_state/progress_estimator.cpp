/*
 * Turns patcher readings into the progress shown for a product, estimating speed and time left
 * from recent counter samples. Each observe call clamps the byte counters, pushes them into the
 * two rings kept in the caller's EstimatorState, and derives rates from each ring's oldest and
 * newest sample. Because the rings live between calls, an estimate needs at least two calls in the
 * same stage. visible_change compares two results at whole-percent precision.
 */
#include "duskline/patch_state/progress_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "runtime/log.hpp"

namespace duskline::patch_state {

namespace {

constexpr std::string_view kTarget = "duskline::patch_state::progress_estimator";

std::string_view stage_name(std::int32_t stage) {
  switch (stage) {
    case 0: return "None";
    case 1: return "ManifestDownload";
    case 2: return "Update";
    case 3: return "Repair";
    default: return "Unknown";
  }
}

std::uint64_t clamp0(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// Seconds from the ring's oldest to its newest sample, and the value gained.
struct Span {
  double elapsed = 0;
  double gained = 0;
  bool usable = false;  // at least two samples at least 1 ms apart
};
Span span_of(const ProgressSampleRing& ring) {
  Span s;
  if (ring.size() < 2) return s;
  const auto dt = ring.newest().instant - ring.oldest().instant;
  s.elapsed = dt.count() > 0 ? std::chrono::duration<double>(dt).count() : 0.0;
  s.gained = ring.newest().value > ring.oldest().value ? double(ring.newest().value - ring.oldest().value) : 0.0;
  s.usable = s.elapsed >= 0.001;
  return s;
}

std::uint64_t time_left_ms(const ProgressSampleRing& ring, std::uint64_t left) {
  const auto s = span_of(ring);
  if (!s.usable) return 0;
  const double rate = s.gained / s.elapsed;
  // Below one unit per second the time would be huge and meaningless, so it counts as unknown, 0.
  // For example, 3,000,000 bytes gained in 3 s with 5,000,000 left gives 5000 ms.
  if (!(rate >= 1.0)) return 0;
  const double ms = double(left) / rate * 1000.0;
  if (!(ms > 0)) return 0;
  // Converting a double of 2^64 or more to uint64 is undefined, so such values saturate.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

ProductProgress observe(EstimatorState& st, const ProgressReading& e, std::chrono::nanoseconds now) {
  runtime::log::Span span(runtime::log::Level::Trace, kTarget, "observe",
                          {runtime::log::Field("stage", std::string(stage_name(e.stage)))});
  // Counters of different stages don't continue each other, so a rate across the switch would be
  // wrong. The initial stage of -1 differs from the four named ones.
  if (e.stage != st.stage) {
    st.download_samples.clear();
    st.read_samples.clear();
    st.stage = e.stage;
  }
  const auto downloaded = clamp0(e.download_bytes);
  const auto to_download = clamp0(e.download_total_bytes);
  const auto download_left = to_download > downloaded ? to_download - downloaded : 0;
  st.download_samples.push(downloaded, now);
  const auto read = clamp0(e.read_bytes);
  const auto read_total = clamp0(e.read_total_bytes);
  const auto read_left = read_total > read ? read_total - read : 0;
  st.read_samples.push(read, now);

  ProductProgress p;
  p.overall_progress = e.percent;
  p.total_bytes_to_download = to_download;
  p.total_bytes_downloaded = downloaded;
  // Downloading and reading are timed separately, and the slower one decides.
  p.total_time_remaining_ms = std::max(time_left_ms(st.download_samples, download_left), time_left_ms(st.read_samples, read_left));
  // Speed stays 0 once nothing is left to download, even while the ring still holds a recent gain.
  if (e.download_total_bytes > 0 && static_cast<std::uint64_t>(e.download_total_bytes) > downloaded) {
    const auto s = span_of(st.download_samples);
    if (s.usable) p.current_speed_mbps = s.gained / s.elapsed * 8.0 / 1'000'000.0;
  }
  p.repair_progress = e.repair_total >= 1 ? double(e.repair_done) / double(e.repair_total) * 100.0 : 0.0;
  return p;
}

int whole_percent(double value) {
  // NaN has to be caught before the clamp, which would pass it on to an undefined int conversion.
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp(std::floor(value), 0.0, 100.0));
}

bool visible_change(const ProductProgress& cur, const ProductProgress& next) {
  if (whole_percent(cur.overall_progress) != whole_percent(next.overall_progress)) return true;
  if (whole_percent(cur.repair_progress) != whole_percent(next.repair_progress)) return true;
  if (cur.total_bytes_downloaded == 0 && next.total_bytes_downloaded != 0) return true;
  if (cur.total_bytes_to_download == 0 && next.total_bytes_to_download != 0) return true;
  if (cur.total_time_remaining_ms == 0 && next.total_time_remaining_ms != 0) return true;
  // Speed stopping counts as visible, while a change from one nonzero speed to another does not.
  if (cur.current_speed_mbps > 0 && next.current_speed_mbps == 0) return true;
  return false;
}

}  // namespace duskline::patch_state
