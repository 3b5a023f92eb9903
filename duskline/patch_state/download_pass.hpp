#pragma once
// The download pass: a product's foreground and background download runs
// added up into one progress that only moves forward. Committed bytes of
// finished runs plus an open segment (the run going on, fed by the patcher's
// progress events). These functions work on the manager's pass map and run
// under the manager mutex held by the caller.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "duskline/patch_state/product_state.hpp"

namespace duskline::patch_state {

// The persisted part (saved with the product's background record).
struct DownloadPass {
  std::map<ProductId, std::string> target;  // module id -> text; a pass continues only for an equal target
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> background_remaining_bytes;
  std::uint32_t reported_hundredths = 0;
  bool operator==(const DownloadPass&) const = default;
};

struct PassEntry {
  DownloadPass pass;
  std::uint64_t segment_downloaded = 0;
  std::uint64_t segment_total = 0;
  std::uint64_t segment_baseline = 0;
  std::int32_t segment_stage = -1;  // -1: no open segment
  bool segment_background = false;
};

using PassMap = std::unordered_map<ProductId, PassEntry, ProductIdHash>;

namespace download_pass {

struct Figures {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t left = 0;
};

// Adds the open segment to the committed bytes (and, for a background one,
// what it had left to the remaining background bytes); no segment is open
// afterwards.
void close_segment(PassEntry& entry);
Figures figures(const PassEntry& entry);
// Raises reported_hundredths to the current percentage and gives the
// progress to show (speed and time left 0).
ProductProgress report(PassEntry& entry);

// Closes the open segment when it is of the given kind and reports; none
// when the product has no pass.
std::optional<ProductProgress> progress(PassMap& passes, const ProductId& product, bool background);

// Feeds one progress event (downloaded and total bytes of the running
// operation, its stage) into the pass; none when the product has no pass.
std::optional<ProductProgress> record_progress(PassMap& passes, const ProductId& product, bool background,
                                               std::uint64_t downloaded, std::uint64_t total, std::int32_t stage,
                                               double speed_mbps);

// The pass as it would be persisted now, the open segment counted in.
DownloadPass persisted(const PassEntry& entry);

}  // namespace download_pass
}  // namespace duskline::patch_state
