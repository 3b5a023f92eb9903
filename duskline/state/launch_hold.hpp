#pragma once
// LaunchHold: one launch being prepared for a product. While a hold exists
// the product has an entry in AppState's launch holds and gets no new
// background session. Dropping the hold, on whatever path (launched, patch
// instead, error, a request abandoned midway), releases it exactly once and
// wakes the background supervisor. Move-only; not thread-safe itself, the
// counts it touches guard themselves.

#include <memory>

#include "runtime/uuid.hpp"

namespace duskline::state {

class AppState;

class LaunchHold {
 public:
  // Adds one to the product's count, creating the entry when it is missing.
  static LaunchHold take(std::shared_ptr<AppState> state, runtime::Uuid product_id);

  LaunchHold(LaunchHold&& other) noexcept = default;
  LaunchHold& operator=(LaunchHold&& other) noexcept;
  LaunchHold(const LaunchHold&) = delete;
  LaunchHold& operator=(const LaunchHold&) = delete;
  ~LaunchHold();

  const runtime::Uuid& product_id() const { return product_id_; }

 private:
  LaunchHold(std::shared_ptr<AppState> state, runtime::Uuid product_id)
      : state_(std::move(state)), product_id_(product_id) {}
  void release() noexcept;

  std::shared_ptr<AppState> state_;  // empty once moved from
  runtime::Uuid product_id_;
};

}  // namespace duskline::state
