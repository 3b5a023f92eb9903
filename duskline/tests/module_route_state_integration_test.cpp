// The module routes' effect on the product state, in process against the
// registry double: a success moves the product's state generation and
// leaves it out of date; an active status refuses before the registry is
// asked.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "duskline/api/handlers/modules.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/tests/support/catalogue_agent.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/temp_dir.hpp"

namespace module_route_state_test {

namespace asio = boost::asio;
using duskline::patch_state::ProductStatus;
using nlohmann::json;

constexpr std::string_view kGame = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";

// Hands out the whole stored text on each read and ignores the size limit, so a request body here
// never fails to read.
class TextBody final : public duskline::api::BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  asio::awaitable<std::expected<std::string, duskline::api::BodyError>> read(std::size_t) override { co_return text_; }

 private:
  std::string text_;
};

// Drives the add route twice for one product. The first call, with the product up to date, must
// succeed and leave a backfill to run behind the answer; the second meets an active status and
// must be refused without a further read of the catalogue or a new generation.
TEST(ModuleRouteState, SuccessMarksOutOfDateAndBusyRefusesFirst) {
  testing_support::TempDir dir;
  registry_double::RegistryDouble registry{dir.path()};
  registry.catalogue(json{{"products", {catalogue_agent::product(kGame, "my-game", json::array({catalogue_agent::module(kA, "a", true),
                                                                                                catalogue_agent::module(kB, "b")}))}}}
                         .dump());
  asio::io_context io;
  // Keeps run() from returning while no coroutine is pending, as between the two calls.
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  runtime::BlockingPool pool{2};
  agent_fixture::Options options;
  options.registry_url = registry.base_url();
  auto state = agent_fixture::make_app_state(dir / "data", io.get_executor(), options);
  const auto root = dir / "games" / "my-game";
  // The marker lists only module a, so adding b is a real change of the selection.
  testing_support::write_file(root / "Orvalinde.ok",
                              json{{"product_id", kGame}, {"product_slug", "my-game"}, {"modules", {{{"module_id", kA}, {"state", "active"}}}}}.dump());
  testing_support::write_file(dir / "data" / "OrvalindeInstalls.json", json::array({root.string()}).dump());
  const duskline::operations::OperationContext context{state, &pool, &platform::posix_file_system(), platform::process_environment()};
  auto add = [&](std::vector<std::string_view> ids) {
    TextBody body(json{{"product_id", kGame}, {"module_ids", ids}}.dump());
    const duskline::api::ApiRequest request{"POST", "/v1/modules/add", {{"Content-Type", "application/json"}}};
    // Blocks the test thread until the handler has answered on the loop's thread, which also keeps
    // the body and the request alive for as long as the coroutine uses them.
    return asio::co_spawn(io, duskline::api::handlers::add_modules({request, body, std::nullopt}, context), asio::use_future).get();
  };
  const auto product = runtime::Uuid::parse(kGame)->bytes;

  state->patch_state->set_status(product, ProductStatus::UpToDate);
  // Read after set_status, so the comparison below counts only what the route does.
  const auto generation = state->patch_state->state_generation(product);
  auto r = add({kB});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(state->patch_state->snapshot(product).state, ProductStatus::OutOfDate);
  EXPECT_EQ(state->patch_state->state_generation(product), generation + 1);
  // One backfill ran: its check asked the registry to resolve the
  // selection (the double has no answer for it, so it ends there).
  auto backfills_running = [&] { return state->estimate_backfills.with([](auto& s) { return !s.empty(); }); };
  // The backfill can outlive the answer, so this polls for up to about five seconds (500 waits of
  // 10 ms). The resolve count is compared only once no backfill is left, because an earlier look
  // could miss the request.
  for (int i = 0; i < 500 && backfills_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(backfills_running());
  const std::string resolve = "/v1/products/" + std::string(kGame) + "/resolve";
  EXPECT_EQ(registry.count("POST", resolve), 1u);
  EXPECT_EQ(state->patch_state->snapshot(product).state, ProductStatus::OutOfDate);

  state->patch_state->set_status(product, ProductStatus::CheckingForUpdate);
  // The first call may already have read the product, so the refusal is judged against this count
  // and not against zero.
  const auto reads = registry.count("GET", "/v1/products/" + std::string(kGame));
  r = add({kB});
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(r.body, R"({"code":"patcher_busy","detail":"cannot modify product while an operation is in progress"})");
  EXPECT_EQ(registry.count("GET", "/v1/products/" + std::string(kGame)), reads);
  // Still one step from the start: neither the status change nor the refused call moved the
  // generation.
  EXPECT_EQ(state->patch_state->state_generation(product), generation + 1);
  EXPECT_EQ(registry.count("POST", resolve), 1u);

  // The state goes first; the loop then stops with what is left on it.
  state.reset();
  // Without stop(), run() would go on until nothing was left pending, even with the guard gone.
  work.reset();
  io.stop();
  thread.join();
}

}  // namespace module_route_state_test
