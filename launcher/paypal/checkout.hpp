#pragma once
// The PayPal checkout's return: one attempt at a time, each with a loopback
// listener on an ephemeral port that serves the browser's redirect to
// /checkout/return or /checkout/cancel and reports the attempt's end as a
// checkout event. The listener runs on the runtime's sockets and timers;
// it holds no thread.
//
// The slot is shared by the commands and the attempt's wait task; its lock
// is held only to check and update it. The wait task knows its attempt by
// id, so a task that ends late never clears or reports a newer attempt.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "launcher/paypal/callback_request.hpp"
#include "runtime/async/oneshot.hpp"

namespace launcher::paypal {

struct PendingCheckout {
  std::string attempt_id;
  // Sent (or dropped) to stop the attempt's wait task without an event.
  runtime::async::OneShot<std::monostate>::Sender abort;
};

// Ends the pending attempt without an event when `attempt_id` is none or
// names it; anything else changes nothing.
struct CheckoutSlot;
void abort_checkout(CheckoutSlot& slot, const std::optional<std::string>& attempt_id);

struct CheckoutSlot {
  std::mutex mutex;
  std::optional<PendingCheckout> pending;
};

struct CheckoutLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(900)};
  std::chrono::milliseconds connection{std::chrono::seconds(5)};
};

// The application's checkout slot and limits; going away ends a pending
// attempt without an event.
struct CheckoutState {
  std::shared_ptr<CheckoutSlot> slot = std::make_shared<CheckoutSlot>();
  CheckoutLimits limits;

  CheckoutState() = default;
  CheckoutState(const CheckoutState&) = delete;
  CheckoutState& operator=(const CheckoutState&) = delete;
  ~CheckoutState() { abort_checkout(*slot, std::nullopt); }
};

// Delivers one event to the main window's page.
using EmitCheckout = std::function<void(const CheckoutEvent&)>;

// {"attemptId", "returnUrl", "cancelUrl"}, or the failure's text.
std::expected<nlohmann::ordered_json, std::string> prepare_checkout(boost::asio::io_context& io,
                                                                    const std::shared_ptr<CheckoutSlot>& slot,
                                                                    EmitCheckout emit, CheckoutLimits limits = {});


// The three addresses of a prepared checkout on `listener_address`.
nlohmann::ordered_json callback_urls(std::string_view listener_address, std::string_view attempt_id);

}  // namespace launcher::paypal
