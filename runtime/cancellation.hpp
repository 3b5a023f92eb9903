#pragma once
// CancellationToken: a shared, copyable handle on one cancellation flag.
// Children created with child() are cancelled when their parent is; cancelling
// a child never touches its parent. Tokens are cheap to copy and thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace runtime {

class CancellationCallback;

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  // A new token that is cancelled together with this one.
  CancellationToken child() const {
    CancellationToken c;
    auto* child_state = c.state_.get();
    c.state_->parent_link.emplace(state_->source.get_token(),
                                  [child_state] { child_state->source.request_stop(); });
    return c;
  }

  void cancel() const { state_->source.request_stop(); }
  bool is_cancelled() const { return state_->source.stop_requested(); }
  std::stop_token stop_token() const { return state_->source.get_token(); }

  // Runs `fn` once when the token is cancelled (at once, on this thread, if it
  // already is). The registration ends with the returned object.
  [[nodiscard]] CancellationCallback on_cancel(std::function<void()> fn) const;

 private:
  struct State {
    std::stop_source source;
    // Declared after `source`, so it is deregistered before `source` dies.
    std::optional<std::stop_callback<std::function<void()>>> parent_link;
  };
  std::shared_ptr<State> state_;
};

class CancellationCallback {
 public:
  CancellationCallback(std::stop_token token, std::function<void()> fn) : cb_(std::move(token), std::move(fn)) {}
  CancellationCallback(const CancellationCallback&) = delete;
  CancellationCallback& operator=(const CancellationCallback&) = delete;

 private:
  std::stop_callback<std::function<void()>> cb_;
};

inline CancellationCallback CancellationToken::on_cancel(std::function<void()> fn) const {
  return CancellationCallback(stop_token(), std::move(fn));
}

// Cancels its token when it goes out of scope: work started under the token
// ends however the scope that started it is left.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancellationToken token) : token_(std::move(token)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { token_.cancel(); }

 private:
  CancellationToken token_;
};

}  // namespace runtime
