#pragma once
// What the start-up sequence and the pages' hand-shake commands share: four
// flags under one lock and two notifiers. The flags only go from false to
// true within a process; `handed_over` is set last, by the one hand-over from
// the splash window to the main window. No other lock is taken while the
// state lock is held; window requests and wake-ups happen after it is
// released.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "runtime/async/notify.hpp"
#include "runtime/cancellation.hpp"

namespace launcher::shell {

class StartupState {
 public:
  // What the hand-over does once it has claimed the flag: show and focus the
  // main window, destroy the splash window.
  using HandOver = std::function<void()>;
  // The renderer watchdog's line, written under the state lock.
  using TimeoutLog = std::function<void()>;

  // Clears every flag (called once, before the sequence runs).
  void reset();

  bool is_splash_ready() const;
  // `splash_ready`: sets the flag, then wakes every current waiter.
  void mark_splash_ready();
  runtime::async::Notify& splash_ready_notifier() { return splash_ready_notifier_; }

  // `splash_retry`: wakes the retry wait once, or keeps one wake-up for it.
  void wake_retry() { retry_notifier_.notify_one(); }
  runtime::async::Notify& retry_notifier() { return retry_notifier_; }

  // The sequence has created the main window and finished the agent prestart.
  void main_window_created(const HandOver& hand_over);
  // The main page called signal_ready (either status).
  void on_renderer_ready(const HandOver& hand_over);
  // The watchdog gave up waiting; does nothing once ready or handed over.
  void renderer_timed_out(const TimeoutLog& log, const HandOver& hand_over);
  // Runs `hand_over` when this is the first call; true then.
  bool hand_over_to_main(const HandOver& hand_over);

  bool handed_over() const;
  bool renderer_ready() const;

  // The end of the application: cancelled by stop(), it ends the waits and
  // sleeps of the sequence and the watchdog, which then return.
  const runtime::CancellationToken& stopping() const { return stopping_; }
  // Held by each task of the sequence for as long as it runs.
  class Running {
   public:
    explicit Running(StartupState& state);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    StartupState& state_;
  };
  Running track() { return Running(*this); }
  void stop() const { stopping_.cancel(); }
  // Waits up to `limit` for every task to end (call stop() first, while
  // the runtime still runs); false when one still runs (a blocking check
  // or download of the update step, which cannot be cut short).
  bool drain(std::chrono::milliseconds limit);

 private:
  runtime::CancellationToken stopping_;
  std::mutex tasks_lock_;
  std::condition_variable tasks_ended_;
  int tasks_ = 0;

  mutable std::mutex lock_;
  bool main_window_created_ = false;
  bool renderer_ready_ = false;
  bool handed_over_ = false;
  bool splash_ready_ = false;
  runtime::async::Notify retry_notifier_;
  runtime::async::Notify splash_ready_notifier_;
};

}  // namespace launcher::shell
