/*
 * Keeps the start-up flags and the count of running tasks, each under its own mutex. The page's
 * signal and the end of the sequence each set a flag and test the other's under the lock, so
 * whichever comes second calls hand_over_to_main, which lets only one caller through. Callbacks
 * other than the timeout log run unlocked.
 */
#include "launcher/shell/startup/startup_state.hpp"

namespace launcher::shell {

StartupState::Running::Running(StartupState& state) : state_(state) {
  std::lock_guard lock(state_.tasks_lock_);
  ++state_.tasks_;
}

StartupState::Running::~Running() {
  std::lock_guard lock(state_.tasks_lock_);
  // Notified under the lock, so a drain() that sees zero can't return, and let this object be
  // destroyed, before the notify is done.
  if (--state_.tasks_ == 0) state_.tasks_ended_.notify_all();
}

bool StartupState::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(tasks_lock_);
  return tasks_ended_.wait_for(lock, limit, [this] { return tasks_ == 0; });
}

void StartupState::reset() {
  std::lock_guard lock(lock_);
  main_window_created_ = renderer_ready_ = handed_over_ = splash_ready_ = false;
}

bool StartupState::is_splash_ready() const {
  std::lock_guard lock(lock_);
  return splash_ready_;
}

void StartupState::mark_splash_ready() {
  {
    std::lock_guard lock(lock_);
    splash_ready_ = true;
  }
  // The flag is set first, so a waiter that registers too late for this wake-up still sees it.
  splash_ready_notifier_.notify_all();
}

void StartupState::main_window_created(const HandOver& hand_over) {
  bool now = false;
  {
    std::lock_guard lock(lock_);
    main_window_created_ = true;
    now = renderer_ready_ && !handed_over_;
  }
  if (now) hand_over_to_main(hand_over);
}

void StartupState::on_renderer_ready(const HandOver& hand_over) {
  bool now = false;
  {
    std::lock_guard lock(lock_);
    renderer_ready_ = true;
    now = main_window_created_ && !handed_over_;
  }
  if (now) hand_over_to_main(hand_over);
}

void StartupState::renderer_timed_out(const TimeoutLog& log, const HandOver& hand_over) {
  bool now = false;
  {
    std::lock_guard lock(lock_);
    if (handed_over_ || renderer_ready_) return;
    log();
    renderer_ready_ = true;
    now = main_window_created_;
  }
  if (now) hand_over_to_main(hand_over);
}

bool StartupState::hand_over_to_main(const HandOver& hand_over) {
  {
    std::lock_guard lock(lock_);
    // Claimed under the lock because two callers may both have seen `now` as true.
    if (handed_over_) return false;
    handed_over_ = true;
  }
  hand_over();
  return true;
}

bool StartupState::handed_over() const {
  std::lock_guard lock(lock_);
  return handed_over_;
}

bool StartupState::renderer_ready() const {
  std::lock_guard lock(lock_);
  return renderer_ready_;
}

}  // namespace launcher::shell
