/*
 * Takes a PayPal checkout through its commands: prepare, a refused second prepare, abort, then a
 * cancel request over local HTTP that must reach the main window as an event. The steps share one
 * fixture and depend on the attempt the previous step left behind.
 */
#include <gtest/gtest.h>

#include "launcher/net/url.hpp"
#include "launcher/shell/tests/support/shell_fixture.hpp"

namespace launcher::shell::test {
namespace {

TEST(PayPalCommands, PrepareAbortAndTheEventToMainInKeyOrder) {
  ShellFixture fixture;
  auto prepared = fixture.call("paypal_prepare_checkout", nlohmann::json::object());
  ASSERT_TRUE(prepared) << prepared.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : prepared->items()) keys.push_back(key);
  // The order is part of the check: sorted keys would put cancelUrl before returnUrl.
  EXPECT_EQ(keys, (std::vector<std::string>{"attemptId", "returnUrl", "cancelUrl"}));
  EXPECT_EQ(fixture.call("paypal_prepare_checkout", nlohmann::json::object()),
            CommandResult(std::unexpected(std::string("PayPal checkout already in progress."))));
  EXPECT_EQ(fixture.call("paypal_abort_checkout", {{"attemptId", 5}}),
            CommandResult(std::unexpected(std::string("invalid args `attemptId` for command `paypal_abort_checkout`: "
                                                      "invalid type: integer `5`, expected a string"))));
  EXPECT_EQ(fixture.call("paypal_abort_checkout", {{"attemptId", "someone else's"}}), CommandResult(nullptr));
  // Both aborts answer null, so it is the next prepare succeeding that shows the attempt is over.
  EXPECT_EQ(fixture.call("paypal_abort_checkout", {{"attemptId", nullptr}}), CommandResult(nullptr));
  // Aborted: a new prepare succeeds; its cancel ends it with the event to main.
  prepared = fixture.call("paypal_prepare_checkout", nlohmann::json::object());
  ASSERT_TRUE(prepared);
  const auto cancel = net::Url::parse((*prepared)["cancelUrl"].get<std::string>()).value();
  const std::string attempt = (*prepared)["attemptId"];
  // --noproxy keeps a proxy from the environment out of this loopback request. curl returns 0 for
  // any HTTP status here, so the event below is the real proof of the cancel.
  const std::string curl = "curl -s -o /dev/null --noproxy '*' 'http://127.0.0.1:" + cancel.port().value() +
                           "/checkout/cancel?state=" + attempt + "'";
  ASSERT_EQ(std::system(curl.c_str()), 0);
  ASSERT_TRUE(fixture.wait_for([&] { return !fixture.host().events().empty(); }));
  const auto event = fixture.host().events().back();
  EXPECT_EQ(event.event, "paypal:checkout");
  EXPECT_EQ(event.text, R"({"kind":"cancelled","attemptId":")" + attempt + R"("})");
  EXPECT_EQ(event.target, "main");
}

}  // namespace
}  // namespace launcher::shell::test
