/*
 * Turns the patcher's events into one percentage and publishes it as Progress events. A begin call
 * resets the counters and sets the stage with its totals and shares; after that update() passes
 * each event to handle_locked(), which advances the counters, and publish() computes the
 * percentage and emits it when due. The state lock guards the counters, and the request map's lock
 * is taken inside it. The URL lock and the publish lock are not held together with the state lock,
 * and events are emitted with no lock held.
 */
#include "patcher/patch/executor/progress/patch_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

namespace ev = events::event;
using Stage = PatchProgressStage;
using runtime::log::field;

double d(std::int64_t v) { return double(v); }
std::uint64_t u(std::int64_t v) { return v < 0 ? 0 : std::uint64_t(v); }
// Totals above the signed maximum are clamped to it instead of turning negative.
std::int64_t s(std::uint64_t v) {
  return v > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                     : std::int64_t(v);
}
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A subtraction can overflow only when the operands differ in sign, so the sign of b tells the
  // direction: taking away a negative number overflows upward, a positive one downward.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                        : std::numeric_limits<std::int64_t>::min();
  return out;
}
// The cap keeps a counter from passing its total, so its fraction stays at or below 1. With 90 of
// 100 done, adding 20 gives 100.
void add_capped(std::int64_t& done, std::int64_t by, std::int64_t total) { done = std::min(done + by, total); }

}  // namespace

std::string_view stage_name(PatchProgressStage stage) {
  switch (stage) {
    case Stage::None: return "None";
    case Stage::ManifestDownload: return "ManifestDownload";
    case Stage::Update: return "Update";
    case Stage::Repair: return "Repair";
  }
  return "None";
}

ProgressDiagSettings ProgressDiagSettings::from_environment() {
  return {settings::progress_diag(), settings::progress_diag_every_ms(), settings::progress_diag_range()};
}

// References to one set of HTTP counters, so the restart and progress code serves manifest and
// update downloads alike. They point into state_ and may be used only while the state lock is
// held.
struct PatchProgress::HttpGroup {
  std::int64_t& overall_done;
  std::int64_t& overall_total;
  std::int64_t& bytes_done;
  std::int64_t& bytes_total;
  double& floor;
};

std::shared_ptr<PatchProgress> PatchProgress::create(std::shared_ptr<events::EventEmitter> emitter,
                                                     ProgressConfig config, const runtime::Clock& clock) {
  auto p = std::make_shared<PatchProgress>(Private{}, emitter, config, clock, std::nullopt);
  // The handler holds a weak pointer, so the subscription does not keep the object alive; an event
  // that arrives after its end is ignored. The locked pointer keeps the object alive during
  // update().
  std::weak_ptr<PatchProgress> weak = p;
  p->subscription_ = events::subscribe(*emitter, [weak](const events::PatchEvent& e) {
    if (auto self = weak.lock()) self->update(e);
  });
  return p;
}

std::shared_ptr<PatchProgress> PatchProgress::create(std::shared_ptr<events::EventEmitter> emitter,
                                                     ProgressConfig config, const runtime::Clock& clock,
                                                     ProgressDiagSettings diag) {
  auto p = create(std::move(emitter), config, clock);
  // The object is already subscribed here, so an event on another thread may be in publish() and
  // reading diag_; the lock orders the two.
  std::lock_guard lock(p->publish_mutex_);
  p->diag_ = diag;
  return p;
}

PatchProgress::PatchProgress(Private, std::shared_ptr<events::EventEmitter> emitter, ProgressConfig config,
                             const runtime::Clock& clock, std::optional<ProgressDiagSettings> diag)
    : emitter_(std::move(emitter)), config_(config), clock_(clock), diag_(std::move(diag)) {
  last_publish_ = last_diag_ = clock_.now();
}

void PatchProgress::reset_locked() { state_ = ProgressCounters{}; }

void PatchProgress::begin_manifest_download(std::string manifest_url) {
  {
    // Nothing is published from here. The manifest's total is still 0, and compute_locked() takes
    // a total of 0 for a finished download at 100 percent.
    std::lock_guard lock(state_mutex_);
    reset_locked();
    state_.stage = Stage::ManifestDownload;
  }
  std::lock_guard lock(url_mutex_);
  manifest_url_ = std::move(manifest_url);
}

void PatchProgress::begin_update(std::uint64_t download_total, std::uint64_t read_total, std::uint64_t install_total,
                                 std::uint64_t external_total, std::uint64_t download_ext) {
  runtime::log::Span span(runtime::log::Level::Info, kProgressTarget, "PatchProgress::BeginUpdate",
                          {field("download_total", download_total), field("read_total", read_total),
                           field("install_total", install_total), field("external_total", external_total),
                           field("download_ext", download_ext)});
  {
    std::lock_guard lock(state_mutex_);
    reset_locked();
    auto& c = state_;
    c.stage = Stage::Update;
    c.download_total = s(download_total);
    c.read_total = s(read_total);
    c.install_total = s(install_total);
    c.external_total = s(external_total);
    // Both totals start out equal and part when a request restarts: the overall total grows by the
    // extra bytes, while download_bytes_total is rebuilt to cover only what is still to come.
    c.stage2_overall_total = c.download_bytes_total = s(download_ext);
    const auto& w = config_.unit_weights;
    // Each share is a group's weighted work as a percentage of the sum. With all weights 1 and
    // totals of 100 download, 200 read, 50 install, 50 external and 100 download_ext, the sum is
    // 500 and the shares are 20, 40, 20 and 20. Install and external work form one group.
    const double w1 = double(download_total) * w[0], w2 = double(read_total) * w[1];
    const double w3 = (double(install_total) + double(external_total)) * w[2], w4 = double(download_ext) * w[3];
    const double f = w1 + w2 + w3 + w4;
    if (f != 0) {  // NaN counts as not zero
      if (download_total != 0) c.download_share = w1 / f * 100;
      if (read_total != 0) c.read_share = w2 / f * 100;
      if (install_total + external_total != 0) c.install_share = w3 / f * 100;
      if (download_ext != 0) c.download_bytes_share = w4 / f * 100;
    }
  }
  // publish() takes the state lock itself, so it is called after the block above has released it.
  publish();
}

void PatchProgress::begin_repair(std::uint64_t bytes_to_rechunk, std::uint64_t files_to_rechunk,
                                 std::uint64_t items_to_delete) {
  {
    std::lock_guard lock(state_mutex_);
    reset_locked();
    auto& c = state_;
    c.stage = Stage::Repair;
    c.rebuild_bytes_total = s(bytes_to_rechunk);
    c.rechunk_files_total = s(files_to_rechunk);
    c.cleanup_total = s(items_to_delete);
    const auto& w = config_.unit_weights;
    // Repair has two groups: bytes to rechunk, and files to rechunk together with items to delete.
    // With weights of 1, 300 bytes, 60 files and 40 items give shares of 75 and 25.
    const double w1 = double(bytes_to_rechunk) * w[0];
    const double w2 = (double(files_to_rechunk) + double(items_to_delete)) * w[2];
    const double f = w1 + w2;
    if (f != 0) {
      if (bytes_to_rechunk != 0) c.rebuild_bytes_share = w1 / f * 100;
      if (files_to_rechunk + items_to_delete != 0) c.rebuild_files_share = w2 / f * 100;
    }
  }
  publish();
}

bool PatchProgress::is_manifest_url(const std::string& url) const {
  std::lock_guard lock(url_mutex_);
  return url == manifest_url_;
}

void PatchProgress::rebase_locked(HttpGroup g, std::int64_t delta) {
  // Without a total there is no fraction to keep, and the division below would be by zero.
  if (g.bytes_total == 0) return;
  // Folds the fraction shown so far into the floor and lets the counter start again over the
  // remaining bytes. With 40 of 100 done, floor 0 and delta 40, the floor becomes 0.4, the new
  // total is 40 + 100 - 40 = 100 and done is 0. The percentage is 40 before and after, so it does
  // not jump back.
  g.floor = g.floor + d(g.bytes_done) * (1 - g.floor) / d(g.bytes_total);
  g.overall_total += delta;
  g.bytes_total = delta + g.bytes_total - g.bytes_done;
  g.bytes_done = 0;
}

void PatchProgress::update(const events::PatchEvent& event) {
  // The URL lock is released before the state lock is taken.
  bool is_manifest = false;
  std::visit(
      [&](const auto& e) {
        // Event types without a url member drop this check at compile time and count as not
        // belonging to the manifest.
        if constexpr (requires { e.url; }) is_manifest = is_manifest_url(e.url);
      },
      event);
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    changed = handle_locked(event, is_manifest);
  }
  if (changed) publish();
}

// Returns whether the caller should publish. An event that does not belong to the current stage
// leaves the counters alone and returns false. The caller holds the state lock.
bool PatchProgress::handle_locked(const events::PatchEvent& event, bool is_manifest) {
  auto& c = state_;
  const bool update = c.stage == Stage::Update, repair = c.stage == Stage::Repair;
  const bool manifest_stage = c.stage == Stage::ManifestDownload;
  HttpGroup group = is_manifest ? HttpGroup{c.manifest_overall_done, c.manifest_overall_total, c.manifest_bytes_done,
                                            c.manifest_bytes_total, c.manifest_bytes_floor}
                                : HttpGroup{c.stage2_overall_done, c.stage2_overall_total, c.download_bytes_done,
                                            c.download_bytes_total, c.download_bytes_floor};
  // HTTP bytes count only in the stage that owns their counters: manifest requests during
  // ManifestDownload, other requests during Update.
  const bool http_counts = is_manifest ? manifest_stage : update;

  // A restarted request keeps the fraction already shown as a floor.
  auto restart = [&](std::uint64_t request_id, std::uint64_t total, bool insert_sets_manifest_totals) {
    std::lock_guard map_lock(requests_mutex_);
    auto it = requests_.find(request_id);
    if (it == requests_.end()) {
      requests_.emplace(request_id, Request{total, 0});
      // Only a response sets the manifest totals on first sight. A request seen for the first time
      // is just stored, and nothing is published for it.
      if (insert_sets_manifest_totals) c.manifest_overall_total = c.manifest_bytes_total = s(total);
      return insert_sets_manifest_totals;
    }
    const auto old = it->second;
    it->second = Request{total, 0};
    // The delta is the extra work the restart brings: the new total replaces the part of the old
    // limit not yet reported. A request with limit 100 and 40 reported that restarts with 100 adds
    // 100 + 40 - 100 = 40 bytes.
    rebase_locked(group, s(total) + s(old.reported) - s(old.limit));
    return true;
  };

  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::ExistingChunkCached>) {
          if (!update) return false;
          add_capped(c.download_done, e.size, c.download_total);
        } else if constexpr (std::is_same_v<E, ev::InternalChunksRead> || std::is_same_v<E, ev::ExternalChunksRead>) {
          if (!update) return false;
          // download_done measures chunk bytes cached or read, in contrast to download_bytes_done,
          // which follows the HTTP transfer.
          add_capped(c.download_done, s(e.bytes), c.download_total);
        } else if constexpr (std::is_same_v<E, ev::SliceWritten>) {
          if (!update) return false;
          // read_done advances by the length of slices written, so it moves only once the data has
          // reached its file.
          add_capped(c.read_done, s(e.length), c.read_total);
        } else if constexpr (std::is_same_v<E, ev::FileStarted>) {
          // No counter changes, but returning true still runs publish(), which can send a progress
          // event that has become due.
          if (!update) return false;
        } else if constexpr (std::is_same_v<E, ev::FileCompleted>) {
          if (!update) return false;
          ++c.install_done;
        } else if constexpr (std::is_same_v<E, ev::DirectoryRemoved> || std::is_same_v<E, ev::DeletedFileRemoved>) {
          if (!update) return false;
          ++c.external_done;
        } else if constexpr (std::is_same_v<E, ev::ChunkFound>) {
          if (!repair) return false;
          c.rebuild_bytes_done += e.size;
        } else if constexpr (std::is_same_v<E, ev::RechunkFileCompleted> || std::is_same_v<E, ev::RechunkFileFailed> ||
                             std::is_same_v<E, ev::RechunkSymlinkProcessed>) {
          if (!repair) return false;
          // Failed files and symlinks count as well; otherwise one failure would keep
          // rechunk_files_done below its total and Repair would not reach completion.
          ++c.rechunk_files_done;
        } else if constexpr (std::is_same_v<E, ev::RechunkFileStarted>) {
          if (!repair) return false;
        } else if constexpr (std::is_same_v<E, ev::ExtraDirectoryProcessed>) {
          if (!repair) return false;
          if (c.cleanup_done < c.cleanup_total) ++c.cleanup_done;
        } else if constexpr (std::is_same_v<E, ev::ExtraFileProcessed>) {
          if (!repair) return false;
          ++c.cleanup_done;
        } else if constexpr (std::is_same_v<E, ev::HttpRequestStarted>) {
          // A manifest request without byte ranges is skipped here; its size is taken from
          // HttpResponseStarted instead.
          if (!http_counts || (is_manifest && e.byte_ranges_count == 0)) return false;
          return restart(e.request_id, e.total_bytes, false);
        } else if constexpr (std::is_same_v<E, ev::HttpResponseStarted>) {
          if (!is_manifest || !manifest_stage || e.total_bytes == 0) return false;
          restart(e.request_id, e.total_bytes, true);
        } else if constexpr (std::is_same_v<E, ev::HttpProgress>) {
          if (!http_counts) return false;
          const std::uint64_t value = e.bytes_downloaded;
          // When the event carries no total, the bytes received so far stand in as the limit.
          const std::uint64_t limit = e.total_bytes != 0 ? e.total_bytes : e.bytes_downloaded;
          if (limit == 0) return false;
          std::uint64_t delta = 0;
          {
            std::lock_guard map_lock(requests_mutex_);
            auto it = requests_.find(e.request_id);
            if (it != requests_.end()) {
              // Events carry a running byte count, so only the gain over the last report is added.
              // With limit 100 and 40 reported, a count of 70 adds 30; a later count of 60 is
              // ignored, which covers repeated and late events.
              const auto now = std::min(value, it->second.limit);
              if (now <= it->second.reported) return false;
              delta = now - it->second.reported;
              it->second.reported = now;
            } else {
              if (value == 0) return false;
              // The first sight of this request is its progress event, so all bytes it has
              // received so far count at once.
              delta = std::min(value, limit);
              requests_.emplace(e.request_id, Request{limit, delta});
            }
          }
          // Both counters take the same delta, but only bytes_done goes back to 0 on a restart;
          // the overall counter keeps running.
          add_capped(group.bytes_done, s(delta), group.bytes_total);
          add_capped(group.overall_done, s(delta), group.overall_total);
        } else if constexpr (std::is_same_v<E, ev::HttpRequestCompleted>) {
          if (manifest_stage || update) {
            std::lock_guard map_lock(requests_mutex_);
            // Dropping the entry keeps the map from growing and makes a later request with the
            // same id count as new rather than restarted. The bytes already counted stay.
            requests_.erase(e.request_id);
          }
          return false;
        } else {
          return false;
        }
        return true;
      },
      event);
}

// Writes the percentage and returns whether the stage is complete, meaning each done counter
// equals its total. publish() uses that result to send the final state without waiting for the
// interval. The caller holds the state lock.
bool PatchProgress::compute_locked(double& percent) const {
  const auto& c = state_;
  switch (c.stage) {
    case Stage::None:
      percent = 0;
      return true;
    case Stage::ManifestDownload:
      // The floor is the part already earned before restarts, and the current bytes fill the rest.
      // With floor 0.4 and 30 of 100 bytes done, this gives (0.6 * 0.3 + 0.4) * 100 = 58.
      percent = c.manifest_bytes_total != 0
                    ? ((1 - c.manifest_bytes_floor) * d(c.manifest_bytes_done) / d(c.manifest_bytes_total) +
                       c.manifest_bytes_floor) * 100
                    : 100;
      return c.manifest_bytes_done == c.manifest_bytes_total;
    case Stage::Update: {
      const auto D = c.download_total, R = c.read_total, I = c.install_total, E = c.external_total,
                 B = c.download_bytes_total;
      if (D == 0 && R == 0 && I == 0 && E == 0 && B == 0) {
        percent = 100;
      } else {
        // Sums each group's finished fraction times its share and skips groups with a total of 0,
        // which would divide by zero. With shares of 20, 40, 20 and 20, a finished download group
        // and 50 of 200 bytes read, the sum is 20 + 10 = 30.
        double p = 0;
        if (D != 0) p += d(c.download_done) / d(D) * c.download_share;
        if (R != 0 || I != 0) p += (R != 0 ? d(c.read_done) / d(R) : d(c.install_done) / d(I)) * c.read_share;
        if (I + E != 0) p += d(c.install_done + c.external_done) / d(I + E) * c.install_share;
        if (B != 0) {
          p += ((1 - c.download_bytes_floor) * d(c.download_bytes_done) / d(B) + c.download_bytes_floor) *
               c.download_bytes_share;
        }
        percent = p;
      }
      return c.download_done == D && c.read_done == R && c.install_done == I && c.external_done == E &&
             c.download_bytes_done == B;
    }
    case Stage::Repair: {
      const auto Y = c.rebuild_bytes_total, F = c.rechunk_files_total, C = c.cleanup_total;
      if (Y == 0 && C == 0) {
        percent = 100;
      } else {
        double p = 0;
        if (Y != 0) p += d(c.rebuild_bytes_done) / d(Y) * c.rebuild_bytes_share;
        // Deletions and rechunked files share one fraction, matching how begin_repair() weighted
        // them. With shares of 75 and 25, 150 of 300 bytes and 25 of 100 files and items give 37.5
        // + 6.25 = 43.75.
        if (C + F != 0) p += d(c.cleanup_done + c.rechunk_files_done) / d(C + F) * c.rebuild_files_share;
        percent = p;
      }
      return c.rebuild_bytes_done == Y && c.rechunk_files_done == F && c.cleanup_done == C;
    }
  }
  return true;
}

void PatchProgress::publish() {
  const auto now = clock_.now();
  bool complete = false;
  ProgressCounters snapshot;
  {
    // Percentage and snapshot are taken under one lock, so the values sent belong together even if
    // other events arrive meanwhile.
    std::lock_guard lock(state_mutex_);
    double percent = 0;
    complete = compute_locked(percent);
    state_.percent = percent;
    snapshot = state_;
  }
  const auto stage = std::uint32_t(snapshot.stage);
  bool due = false;
  {
    std::lock_guard lock(publish_mutex_);
    last_update_ = now;
    // The clock was read before this lock was taken, so another thread may have stored a later
    // time; elapsed is then 0 instead of negative.
    const double elapsed = now > last_publish_ ? std::chrono::duration<double>(now - last_publish_).count() : 0.0;
    // Completion and a change of stage go out at once, other updates only after the minimum
    // interval. An update that is held back loses nothing, because the next one sent carries the
    // current counters.
    due = complete || stage != last_published_stage_ || elapsed >= config_.min_publish_interval_secs;
    // Unless create() was given settings, the environment is read once, at the first publish.
    if (!diag_) diag_ = ProgressDiagSettings::from_environment();
    if (diag_->enabled) diag_line(snapshot, now);
  }
  if (!due) return;
  const bool in_update = snapshot.stage == Stage::Update;
  // Emitted without locks, so handlers may call counters(). This object's own subscription can
  // receive the event too; handle_locked() returns false for it, which stops a loop.
  emitter_->emit(ev::Progress{snapshot.percent, u(snapshot.download_bytes_done), u(snapshot.download_bytes_total),
                              in_update ? u(snapshot.read_done) : 0, in_update ? u(snapshot.read_total) : 0,
                              u(snapshot.rebuild_bytes_done), u(snapshot.rebuild_bytes_total), stage});
  std::lock_guard lock(publish_mutex_);
  last_published_stage_ = stage;
  last_publish_ = now;
}

// Under the bookkeeping lock.
void PatchProgress::diag_line(const ProgressCounters& c, std::chrono::nanoseconds now) {
  const double pct = c.percent;
  // Tenths of a percent, clamped to 0 through 1000: 43.75 becomes 438. NaN and infinity map to 0,
  // since converting them to an integer is undefined.
  const auto permille =
      std::isfinite(pct) ? std::uint32_t(std::clamp(std::round(pct * 10), 0.0, 1000.0)) : std::uint32_t(0);
  const auto stage = std::uint32_t(c.stage);
  const auto since = now > last_diag_ ? now - last_diag_ : std::chrono::nanoseconds(0);
  // A line is held back only while the interval is running and both stage and rounded percentage
  // are unchanged.
  if (since < std::chrono::milliseconds(diag_->every_ms) && permille == last_diag_permille_ &&
      stage == last_diag_stage_)
    return;
  // The sample is stored before the range check, so rates in the first line inside the range are
  // measured from the sample just before it, not from a much older one.
  const auto previous = std::exchange(last_diag_counters_, c);
  const auto previous_at = std::exchange(last_diag_, now);
  last_diag_permille_ = permille;
  last_diag_stage_ = stage;
  if (diag_->range && (pct < diag_->range->first || pct > diag_->range->second)) return;
  double delta = 0, read_rate = 0, download_rate = 0, install_rate = 0;
  if (previous) {
    // At least one millisecond, so two samples with the same time do not divide by zero. The first
    // sample has no predecessor and reports rates of 0.
    delta = std::max(std::chrono::duration<double>(now - previous_at).count(), 0.001);
    read_rate = d(saturating_sub(c.read_done, previous->read_done)) / delta / 1048576;
    // In MiB per second: 10485760 bytes in 2 seconds give 5. The rate can be negative, because a
    // restarted request sets download_bytes_done back to 0.
    download_rate = d(saturating_sub(c.download_bytes_done, previous->download_bytes_done)) / delta / 1048576;
    install_rate = d(saturating_sub(c.install_done, previous->install_done)) / delta;
  }
  runtime::log::info(kProgressTarget, "patch progress diag",
                     {field("stage", stage_name(c.stage)), field("percent", pct), field("download_done", c.download_done),
                      field("download_total", c.download_total), field("read_done", c.read_done),
                      field("read_total", c.read_total), field("install_done", c.install_done),
                      field("install_total", c.install_total), field("external_done", c.external_done),
                      field("external_total", c.external_total), field("download_bytes_done", c.download_bytes_done),
                      field("download_bytes_total", c.download_bytes_total),
                      field("stage2_overall_done", c.stage2_overall_done),
                      field("stage2_overall_total", c.stage2_overall_total), field("diag_delta_secs", delta),
                      field("read_rate_mib_s", read_rate), field("download_rate_mib_s", download_rate),
                      field("install_rate_per_s", install_rate)});
}

// Returns a copy taken under the lock. Its percent is set only by publish(), so it can briefly
// trail the counters beside it.
ProgressCounters PatchProgress::counters() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

}  // namespace patcher::patch::executor
