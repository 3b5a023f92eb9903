/*
 * Turns the patcher's events into a progress bar or JSON lines and keeps the totals for the
 * closing summary. A ProgressSubscription passes each event to on_event, which updates the totals
 * and builds a JSON object under the mutex, then prints it once the lock is released. The getters
 * take the same mutex, so they can be called while events still arrive. Call finish before
 * printing other text, or that text lands on the bar's line.
 */
#include "patcher/tool/progress_output.hpp"

#include <fmt/format.h>

#include <iostream>

namespace patcher::tool {

namespace ev = ::patcher::events::event;

namespace {

bool is_bundle_url(const std::string& url) { return url.find("/bundles/") != std::string::npos; }

std::string duration_text(double seconds) {
  // The negated test also catches NaN. The upper limit is 99:59:59, and draw_locked passes -1 when
  // it has no estimate.
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  // Rounds to the nearest second: 3725.4 becomes 3725 and prints as 1:02:05, while 65 prints as
  // 1:05.
  const auto s = static_cast<std::uint64_t>(seconds + 0.5);
  return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60) : fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string human_bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Stops at the last unit, so larger values stay in TiB. 1536 gives 1.5 KiB, and 1023 stays 1023
  // B without a decimal.
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", bytes, units[u]) : fmt::format("{:.1f} {}", bytes, units[u]);
}

ProgressOutput::ProgressOutput(bool json, bool terminal) : json_(json), terminal_(terminal) {}

void ProgressOutput::json_line(const nlohmann::json& object) {
  if (!json_) return;
  // Keeps lines from different threads whole. The mutex is not recursive, so a caller must not
  // hold it.
  std::lock_guard lock(mutex_);
  std::cout << object.dump() << '\n' << std::flush;
}

void ProgressOutput::on_event(const ::patcher::events::PatchEvent& event) {
  nlohmann::json line;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Held only inside the visitor; json_line below takes the same mutex and would deadlock if
        // it were called from here.
        std::lock_guard lock(mutex_);
        if constexpr (std::is_same_v<E, ev::Progress>) {
          line = {{"event", "progress"},
                  {"percent", e.percent},
                  {"stage", e.stage},
                  {"download_bytes_done", e.download_bytes_done},
                  {"download_bytes_total", e.download_bytes_total}};
          if (terminal_) draw_locked(e);
        } else if constexpr (std::is_same_v<E, ev::HttpRequestStarted>) {
          if (is_bundle_url(e.url)) ++bundle_requests_;
          line = {{"event", "request_started"}, {"url", e.url}, {"bytes", e.total_bytes}, {"ranges", e.byte_ranges_count}};
        } else if constexpr (std::is_same_v<E, ev::HttpRequestCompleted>) {
          // Requests are counted when they start but bytes when they complete, so a request that
          // never completes adds to the first total only.
          if (is_bundle_url(e.url)) bundle_bytes_ += e.bytes_downloaded;
          line = {{"event", "request_completed"}, {"url", e.url}, {"bytes", e.bytes_downloaded}};
        } else if constexpr (std::is_same_v<E, ev::FileCompleted>) {
          ++files_written_;
          line = {{"event", "file_written"}, {"path", e.path}};
        } else if constexpr (std::is_same_v<E, ev::DeletedFileRemoved>) {
          ++files_removed_;
          removed_.push_back(e.path);
          line = {{"event", "file_removed"}, {"path", e.path}};
        } else if constexpr (std::is_same_v<E, ev::ExtraFileProcessed>) {
          ++files_removed_;
          removed_.push_back(e.path);
          line = {{"event", "extra_file_removed"}, {"path", e.path}};
        } else if constexpr (std::is_same_v<E, ev::DirectoryRemoved>) {
          removed_.push_back(e.path + "/");
          line = {{"event", "directory_removed"}, {"path", e.path}};
        } else if constexpr (std::is_same_v<E, ev::ExtraDirectoryProcessed>) {
          // Leaves the line null, so no JSON is printed, as for event types not listed here. The
          // path is still kept for the summary.
          removed_.push_back(e.path + "/");
        } else if constexpr (std::is_same_v<E, ev::RepairStarting>) {
          line = {{"event", "full_repair_triggered"}, {"reason", e.error}};
        } else if constexpr (std::is_same_v<E, ev::VerificationFailed>) {
          line = {{"event", "partial_repair_triggered"}, {"reason", e.error}};
        } else if constexpr (std::is_same_v<E, ev::DatabaseCreating>) {
          line = {{"event", "database_created"}, {"path", e.path}};
        } else if constexpr (std::is_same_v<E, ev::DatabaseReset>) {
          line = {{"event", "database_reset"}, {"path", e.path}};
        } else if constexpr (std::is_same_v<E, ev::RechunkFileCompleted>) {
          line = {{"event", "file_rechunked"}, {"path", e.path}};
        }
      },
      event);
  if (!line.is_null()) json_line(line);
}

void ProgressOutput::draw_locked(const ev::Progress& p) {
  const auto now = std::chrono::steady_clock::now();
  // At most about ten redraws a second; the first one and those at 100 percent are not held back.
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100) && p.percent < 100) return;
  last_draw_ = now;
  drawn_ = true;
  constexpr int kWidth = 30;
  // Keeps filled between 0 and kWidth; a negative count would become a huge string length below.
  // At 45 percent, 13 of the 30 places are filled.
  const double percent = std::clamp(p.percent, 0.0, 100.0);
  const int filled = static_cast<int>(percent / 100 * kWidth);
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double done = static_cast<double>(p.download_bytes_done);
  const double total = static_cast<double>(p.download_bytes_total);
  const double speed = elapsed > 0 ? done / elapsed : 0;
  // Assumes the average pace so far continues: 20 seconds for 25 percent leaves 20 * 75 / 25 = 60
  // seconds.
  const double left = percent > 0 ? elapsed * (100 - percent) / percent : -1;
  // The carriage return redraws in place, and the trailing blanks cover the end of a slightly
  // longer earlier line.
  std::cerr << fmt::format("\r[{}{}] {:5.1f}%  {} / {}  {}/s  {} left   ", std::string(filled, '#'),
                           std::string(kWidth - filled, ' '), percent, human_bytes(done), human_bytes(total),
                           human_bytes(speed), duration_text(left))
            << std::flush;
}

void ProgressOutput::finish() {
  std::lock_guard lock(mutex_);
  if (drawn_) std::cerr << '\n';
  // Makes a second call harmless: no further newline is written unless the bar was drawn again.
  drawn_ = false;
}

std::uint64_t ProgressOutput::files_written() const {
  std::lock_guard lock(mutex_);
  return files_written_;
}
std::uint64_t ProgressOutput::files_removed() const {
  std::lock_guard lock(mutex_);
  return files_removed_;
}
std::vector<std::string> ProgressOutput::removed_entries() const {
  std::lock_guard lock(mutex_);
  return removed_;
}
std::uint64_t ProgressOutput::bundle_requests() const {
  std::lock_guard lock(mutex_);
  return bundle_requests_;
}
std::uint64_t ProgressOutput::bundle_bytes() const {
  std::lock_guard lock(mutex_);
  return bundle_bytes_;
}

// The handler holds its own shared pointer, so the printer lives at least as long as the handler.
ProgressSubscription::ProgressSubscription(std::shared_ptr<::patcher::events::EventEmitter> emitter,
                                           std::shared_ptr<ProgressOutput> out)
    : registration(emitter->insert(::patcher::events::make_handler(
          [out](const ::patcher::events::PatchEvent& e) { out->on_event(e); }))) {}

ProgressSubscription::~ProgressSubscription() { ::patcher::events::remove(registration); }

}  // namespace patcher::tool
