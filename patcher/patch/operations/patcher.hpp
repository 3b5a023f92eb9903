#pragma once
// Patcher: the one door to the patch operations. Patch brings an install to
// a release (manifest, database, optional repair, verification with partial
// repair, plan, execution, full-repair retry); Check tells without writing
// anything whether an install is up to date, needs a repair or an update;
// Repair (inside Patch, on request) rebuilds the database from the files.
//
// One Patcher is shared by every operation of its owner. It holds the
// configuration, the event emitter, the blocking pool and the HTTP clients;
// each operation builds the rest for itself and releases it at its end.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "patcher-download/http/range_client.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/events/telemetry_collector.hpp"
#include "patcher/patch/executor/progress/patch_progress.hpp"
#include "patcher/patch/planner/plan.hpp"
#include "patcher/patch/repairer/repairer.hpp"
#include "patcher/patch/operations/patcher_config.hpp"
#include "patcher/patch/operations/request.hpp"
#include "patcher/patch/operations/watchdog.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::updater {

inline constexpr std::string_view kPatcherTarget = "patcher::patch::patcher";
// The field every span of the operations carries.
inline const runtime::log::Field kCpuCategory{"category", "cpu", runtime::log::FieldKind::Text};
inline constexpr std::string_view kCheckTarget = "patcher::patch::patcher::check";

// Exactly one of three shapes: repair, plan, or neither (up to date, or no
// manifest to check against).
struct CheckOutcome {
  std::optional<repairer::PatchRepairer> repair;
  std::optional<planner::PatchPlan> plan;
  std::uint64_t manifest_id = 0;
};

class Patcher {
 public:
  Patcher(PatcherConfig config, std::shared_ptr<::patcher::events::EventEmitter> events);

  boost::asio::awaitable<PatcherResult<void>> Patch(const PatchRequestParameters& parameters,
                                                    std::optional<runtime::CancellationToken> cancellation);
  boost::asio::awaitable<PatcherResult<CheckOutcome>> Check(const CheckParameters& parameters,
                                                            std::optional<runtime::CancellationToken> cancellation);

  const PatcherConfig& config() const { return *config_; }
  const std::shared_ptr<::patcher::events::EventEmitter>& events() const { return events_; }
  const std::shared_ptr<runtime::BlockingPool>& pool() const { return pool_; }
  const std::shared_ptr<const patcher_download::HttpRangeClient>& manifest_client() const { return manifest_client_; }

  // The telemetry collector of the operation now running, if any.
  std::shared_ptr<::patcher::events::PatchTelemetryCollector> running_telemetry_collector() const;

  // The clock of the stall watchdog (tests use a manual one).
  void set_watchdog_clock(WatchdogClock clock, std::chrono::milliseconds period);

 private:
  boost::asio::awaitable<PatcherResult<void>> Patch_Internal(const PatchRequestParameters& parameters,
                                                             runtime::CancellationToken token);

  // A new collector on the emitter, subscribed, known as the running one.
  std::shared_ptr<::patcher::events::PatchTelemetryCollector> start_telemetry_collector();
  // Releases the operation's collector (and with it its handler).
  void end_telemetry_collector(std::shared_ptr<::patcher::events::PatchTelemetryCollector> collector);

  std::shared_ptr<const PatcherConfig> config_;
  std::shared_ptr<::patcher::events::EventEmitter> events_;
  std::shared_ptr<runtime::BlockingPool> pool_;
  std::shared_ptr<const patcher_download::HttpRangeClient> manifest_client_;
  std::shared_ptr<const patcher_download::HttpRangeClient> chunk_client_;
  WatchdogClock watchdog_clock_;
  std::chrono::milliseconds watchdog_period_{1000};
  mutable std::mutex collector_mutex_;
  std::weak_ptr<::patcher::events::PatchTelemetryCollector> running_collector_;
};

// The requested repair of a patch run: verify, repair with a temporary chunk
// cache, hand back the database to use from now on.
boost::asio::awaitable<PatcherResult<std::shared_ptr<database::PatchDatabase>>> repair_install(
    const Patcher& patcher, const PatchRequestParameters& request, std::shared_ptr<database::PatchDatabase> database,
    std::shared_ptr<const PatchManifestReader> manifest, std::shared_ptr<executor::PatchProgress> progress,
    runtime::CancellationToken cancellation);

// Closes the database when the handle is its last reference.
boost::asio::awaitable<void> close_database(std::shared_ptr<database::PatchDatabase> database);

// Loads a release manifest over HTTP (or from the cache file) on the
// blocking pool: the configured key must verify its signature.
boost::asio::awaitable<PatcherResult<std::shared_ptr<const PatchManifestReader>>> download_manifest(
    const Patcher& patcher, const std::string& location, const std::string& cache_path,
    runtime::CancellationToken cancellation);

}  // namespace patcher::patch::updater
