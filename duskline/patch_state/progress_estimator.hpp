#pragma once
// The progress estimator: turns one patcher progress event into the
// product's ProductProgress, with the download speed and the time left
// estimated from the samples of the last few seconds. Runs under the
// manager mutex on the active record's rings.

#include <chrono>
#include <cstdint>

#include "duskline/patch_state/product_state.hpp"
#include "duskline/patch_state/sample_ring.hpp"

namespace duskline::patch_state {

// The fields of the patcher's progress event the estimator reads.
struct ProgressReading {
  double percent = 0;
  std::int64_t download_bytes = 0;
  std::int64_t download_total_bytes = 0;
  std::int64_t read_bytes = 0;
  std::int64_t read_total_bytes = 0;
  std::int64_t repair_done = 0;
  std::int64_t repair_total = 0;
  std::int32_t stage = 0;  // 0 None, 1 ManifestDownload, 2 Update, 3 Repair
};

struct EstimatorState {
  ProgressSampleRing download_samples;
  ProgressSampleRing read_samples;
  std::int32_t stage = -1;
};

ProductProgress observe(EstimatorState& state, const ProgressReading& event, std::chrono::nanoseconds now);

// Floor, clamped to 0..100; not a number counts as 0.
int whole_percent(double value);
// Whether a new progress differs visibly from the one shown.
bool visible_change(const ProductProgress& current, const ProductProgress& next);

}  // namespace duskline::patch_state
