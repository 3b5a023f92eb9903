#pragma once
// What patcher_tool shows while an operation runs: a progress bar with
// bytes, speed and time left on standard error when it is a terminal, and
// with --json one JSON object per line on standard output for every event
// a user or a script follows. Events arrive on any thread; the printer locks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher/patch/events/event_emitter.hpp"

namespace patcher::tool {

class ProgressOutput {
 public:
  ProgressOutput(bool json, bool terminal);

  void on_event(const ::patcher::events::PatchEvent& event);
  // One JSON line (with --json) or nothing.
  void json_line(const nlohmann::json& object);
  // Ends the progress bar's line.
  void finish();

  bool json() const { return json_; }
  std::uint64_t files_written() const;
  std::uint64_t files_removed() const;
  // What the run removed from the install: files (by the update, or as
  // extra entries by a repair) and directories, as install-relative paths
  // (a directory with a trailing "/"). A repair reports every extra
  // directory it went over; the caller keeps those that are gone.
  std::vector<std::string> removed_entries() const;
  std::uint64_t bundle_requests() const;
  std::uint64_t bundle_bytes() const;

 private:
  void draw_locked(const ::patcher::events::event::Progress& p);

  const bool json_;
  const bool terminal_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
  std::uint64_t files_written_ = 0;
  std::uint64_t files_removed_ = 0;
  std::vector<std::string> removed_;
  std::uint64_t bundle_requests_ = 0;
  std::uint64_t bundle_bytes_ = 0;
};

// Registers the printer in the emitter for the life of the returned value.
struct ProgressSubscription {
  ProgressSubscription(std::shared_ptr<::patcher::events::EventEmitter> emitter, std::shared_ptr<ProgressOutput> out);
  ~ProgressSubscription();
  ProgressSubscription(const ProgressSubscription&) = delete;
  ProgressSubscription& operator=(const ProgressSubscription&) = delete;
  ::patcher::events::HandlerRegistration registration;
};

std::string human_bytes(double bytes);

}  // namespace patcher::tool
