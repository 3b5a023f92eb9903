#pragma once
// ProductState: what the agent knows and shows of one product: its status,
// the error of a failed foreground operation, the running operation's
// progress, the download estimate, the game flags, the background download
// and the download pass's progress. Plain data.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "duskline/errors/coded_error.hpp"

namespace duskline::patch_state {

using ProductId = std::array<std::uint8_t, 16>;

struct ProductIdHash {
  std::size_t operator()(const ProductId& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : id) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

enum class ProductStatus : std::uint8_t {
  UpToDate = 0,
  InstallingDependencies = 1,
  Updating = 2,
  Paused = 3,
  Canceling = 4,
  OutOfDate = 5,
  NotInstalled = 6,
  Repairing = 7,
  CheckingForUpdate = 8,
};

// A foreground operation is in flight: InstallingDependencies, Updating,
// Canceling, Repairing, CheckingForUpdate.
constexpr bool is_active(ProductStatus s) { return ((0x196u >> static_cast<unsigned>(s)) & 1u) != 0; }

// "up_to_date", "installing_dependencies", ...
std::string_view status_json_name(ProductStatus s);

struct ProductProgress {
  double overall_progress = 0;
  std::uint64_t total_bytes_to_download = 0;
  std::uint64_t total_bytes_downloaded = 0;
  double current_speed_mbps = 0;
  std::uint64_t total_time_remaining_ms = 0;
  double repair_progress = 0;
  bool operator==(const ProductProgress&) const = default;
};

struct DownloadEstimate {
  std::uint64_t compressed_bytes = 0;
  std::uint64_t uncompressed_bytes = 0;
  bool operator==(const DownloadEstimate&) const = default;
};

enum class BackgroundDownloadStatus : std::uint8_t {
  Downloading = 0,
  Waiting = 1,
  WaitingForExit = 2,
  Paused = 3,
  Complete = 4,
  Failed = 5,
};

struct BackgroundDownloadState {
  BackgroundDownloadStatus state = BackgroundDownloadStatus::Waiting;
  std::optional<ProductProgress> progress;
  std::optional<errors::CodedError> error;
};

struct ProductState {
  ProductStatus state = ProductStatus::OutOfDate;
  std::optional<errors::CodedError> error;
  std::optional<ProductProgress> progress;
  std::optional<DownloadEstimate> download_estimate;
  bool game_ready = false;
  bool game_running = false;
  std::optional<BackgroundDownloadState> background;
  std::optional<ProductProgress> download;
};

}  // namespace duskline::patch_state
