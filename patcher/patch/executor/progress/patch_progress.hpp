#pragma once
// PatchProgress: turns the events of one patch, check or repair operation
// into one overall percentage and publishes it as Progress events on the
// same emitter. It works in stages (manifest download, update, repair), each
// with its own counters, totals and weighting; every begin resets them all.
// Nothing here fails or blocks for longer than a short critical section.
//
// Created by the operation and shared (std::shared_ptr); its handler holds
// only a weak reference and is removed when the progress object goes. The
// clock must outlive it. Locks, never held while emitting: state, then the
// request map inside it; the URL lock and the bookkeeping lock alone.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/events/subscription.hpp"
#include "runtime/clock.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kProgressTarget = "patcher::patch::progress";

enum class PatchProgressStage : std::uint32_t { None = 0, ManifestDownload = 1, Update = 2, Repair = 3 };
std::string_view stage_name(PatchProgressStage stage);

struct ProgressConfig {
  // download, read, install, download bytes
  std::array<double, 4> unit_weights{1.0, 1.0, 100000.0, 20.0};
  double min_publish_interval_secs = 0.01;
};

// The diagnostics line "patch progress diag" (patcher_PROGRESS_DIAG...).
struct ProgressDiagSettings {
  bool enabled = false;
  std::uint64_t every_ms = 1000;
  std::optional<std::pair<double, double>> range;
  static ProgressDiagSettings from_environment();
};

// The counters of all stages, for publishing and inspection.
struct ProgressCounters {
  PatchProgressStage stage = PatchProgressStage::None;
  std::int64_t manifest_overall_done = 0, manifest_overall_total = 0, manifest_bytes_done = 0, manifest_bytes_total = 0;
  double manifest_bytes_floor = 0;
  std::int64_t download_done = 0, download_total = 0, read_done = 0, read_total = 0;
  std::int64_t install_done = 0, install_total = 0, external_done = 0, external_total = 0;
  std::int64_t stage2_overall_done = 0, stage2_overall_total = 0, download_bytes_done = 0, download_bytes_total = 0;
  double download_bytes_floor = 0;
  double download_share = 0, read_share = 0, install_share = 0, download_bytes_share = 0;
  std::int64_t rebuild_bytes_done = 0, rebuild_bytes_total = 0, rechunk_files_done = 0, rechunk_files_total = 0;
  std::int64_t cleanup_done = 0, cleanup_total = 0;
  double rebuild_bytes_share = 0, rebuild_files_share = 0;
  double percent = 0;
};

class PatchProgress : public std::enable_shared_from_this<PatchProgress> {
  struct Private {};

 public:
  static std::shared_ptr<PatchProgress> create(std::shared_ptr<events::EventEmitter> emitter, ProgressConfig config,
                                               const runtime::Clock& clock = runtime::system_clock());
  static std::shared_ptr<PatchProgress> create(std::shared_ptr<events::EventEmitter> emitter, ProgressConfig config,
                                               const runtime::Clock& clock, ProgressDiagSettings diag);

  PatchProgress(Private, std::shared_ptr<events::EventEmitter> emitter, ProgressConfig config,
                const runtime::Clock& clock, std::optional<ProgressDiagSettings> diag);
  PatchProgress(const PatchProgress&) = delete;
  PatchProgress& operator=(const PatchProgress&) = delete;

  // Resets every stage; no publish.
  void begin_manifest_download(std::string manifest_url);
  void begin_update(std::uint64_t download_total, std::uint64_t read_total, std::uint64_t install_total,
                    std::uint64_t external_total, std::uint64_t download_ext);
  void begin_repair(std::uint64_t bytes_to_rechunk, std::uint64_t files_to_rechunk, std::uint64_t items_to_delete);

  // One event (called by the handler for every event).
  void update(const events::PatchEvent& event);
  // Computes the percentage and emits Progress when due.
  void publish();

  ProgressCounters counters() const;

 private:
  struct Request {
    std::uint64_t limit = 0;
    std::uint64_t reported = 0;
  };
  struct HttpGroup;  // the five counters an HTTP event moves

  bool handle_locked(const events::PatchEvent& event, bool is_manifest);
  void rebase_locked(HttpGroup group, std::int64_t delta);
  bool compute_locked(double& percent) const;
  void reset_locked();
  void diag_line(const ProgressCounters& c, std::chrono::nanoseconds now);
  bool is_manifest_url(const std::string& url) const;

  std::shared_ptr<events::EventEmitter> emitter_;
  const ProgressConfig config_;
  const runtime::Clock& clock_;
  events::Subscription subscription_;

  mutable std::mutex state_mutex_;
  ProgressCounters state_;

  mutable std::mutex url_mutex_;
  std::string manifest_url_;

  std::mutex requests_mutex_;
  std::map<std::uint64_t, Request> requests_;

  std::mutex publish_mutex_;
  std::chrono::nanoseconds last_update_{0};
  std::chrono::nanoseconds last_publish_{0};
  std::uint32_t last_published_stage_ = 0;
  // Read at the first publish when not given.
  std::optional<ProgressDiagSettings> diag_;
  std::chrono::nanoseconds last_diag_{0};
  std::optional<ProgressCounters> last_diag_counters_;
  std::uint32_t last_diag_permille_ = 0;
  std::uint32_t last_diag_stage_ = 0;
};

}  // namespace patcher::patch::executor
