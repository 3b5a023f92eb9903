// The launch route and the launch preparation in process, against the
// registry double: the refusal of every active status before anything else,
// the request bodies the route reads, and the mount gate over a product's
// background record and cached manifests (made with release_builder): no
// record, a record with complete, incomplete and recorded-only containers,
// an unchanged gate that saves nothing, an unreadable record, one mended
// under the lock meanwhile, and a product that is not installed.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "duskline/api/handlers/launch.hpp"
#include "duskline/background_download/store.hpp"
#include "duskline/game_launcher/exit_watch.hpp"
#include "duskline/game_launcher/game_process.hpp"
#include "duskline/game_launcher/prepare_launch.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "runtime/async/task.hpp"
#include "runtime/log.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace launch_gate_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using duskline::patch_state::ProductStatus;
using nlohmann::json;

constexpr std::string_view kGame = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kBase = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kBgA = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kBgB = "cccccccc-0000-4000-8000-000000000003";

class TextBody final : public duskline::api::BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  asio::awaitable<std::expected<std::string, duskline::api::BodyError>> read(std::size_t) override { co_return text_; }

 private:
  std::string text_;
};

json catalogue() {
  json modules = json::array({{{"module_id", kBase}, {"module_slug", "base"}, {"name", "b"}, {"description", "d"}, {"required", true}}});
  for (auto [id, slug] : {std::pair{kBgA, "bga"}, std::pair{kBgB, "bgb"}})
    modules.push_back({{"module_id", id}, {"module_slug", slug}, {"name", slug}, {"description", "d"}, {"background", true}});
  return {{"products",
           {{{"id", kGame},
             {"detail",
              {{"product", {{"id", kGame}, {"slug", "my-game"}, {"name", "G"}, {"description", "D"}, {"product_profile", "Live"},
                            {"entry_point", "Bin/Game"}}},
               {"modules", modules}}}}}}};
}

class LaunchGate : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.catalogue(catalogue().dump());
    thread_ = std::thread([this] { io_.run(); });
    agent_fixture::Options options;
    options.registry_url = registry_.base_url();
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    starter_.emplace(duskline::api::handlers::PatchStarter{{state_, &pool_, &platform::posix_file_system()}, patch_road::no_dependencies()});
  }
  void TearDown() override {
    starter_.reset();
    state_.reset();
    work_.reset();
    thread_.join();
  }

  void install() const {
    duskline::install_metadata::InstallMetadata m;
    m.product_id = product_;
    m.product_slug = "my-game";
    m.modules = {{runtime::Uuid::parse(kBase).value(), std::nullopt, duskline::install_metadata::InstalledModuleState::Active}};
    patch_road::write_install(dir_ / "data", root(), m);
  }
  fs::path root() const { return dir_ / "games/my-game"; }
  fs::path record() const {
    return duskline::background_download::store::record_path(dir_ / "data", "my-game").value();
  }
  duskline::api::ApiResponse launch(const std::string& body) {
    TextBody source(body);
    const duskline::api::ApiRequest request{"POST", "/v1/launch/" + std::string(kGame), {{"Content-Type", "application/json"}}};
    return asio::co_spawn(io_, duskline::api::handlers::launch({request, source, product_}, *starter_), asio::use_future).get();
  }
  std::future<duskline::errors::AgentResult<std::size_t>> start_gate(runtime::Uuid product) {
    return runtime::async::co_spawn(io_, duskline::game_launcher::run_mount_gate(state_, pool_, platform::posix_file_system(), product),
                                    asio::use_future);
  }
  duskline::errors::AgentResult<std::size_t> gate() { return start_gate(product_).get(); }

  // A release of `files` (path -> size) by release_builder, its manifest
  // cached for module `slug`; its id.
  std::string cache_manifest(const std::string& slug, const std::vector<std::pair<std::string, std::size_t>>& files) {
    if (!fs::exists(dir_ / "key.pem"))
      EXPECT_EQ(testing_support::run_command({"openssl", "genrsa", "-out", (dir_ / "key.pem").string(), "2048"}).exit_code, 0);
    for (const auto& [path, size] : files) testing_support::write_file(dir_ / "src" / slug / path, std::string(size, slug[2]));
    auto built = testing_support::run_command({testing_support::built_program("release_builder"), (dir_ / "src" / slug).string(),
                                               "--out", (dir_ / "content").string(), "--key", (dir_ / "key.pem").string(),
                                               "--version", "1", "--min", "4096", "--avg", "16384", "--max", "65536"});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    const auto id = built.out.substr(0, 16);
    const auto cached = duskline::background_download::store::cached_manifest_path(dir_ / "data", "my-game", slug).value();
    fs::create_directories(cached.parent_path());
    fs::copy_file(dir_ / "content/manifests" / (id + ".manifest"), cached, fs::copy_options::overwrite_existing);
    return id;
  }
  // Puts a module's file into the root as its manifest lists it (same time).
  void place(const std::string& slug, const std::string& path) const {
    fs::create_directories((root() / path).parent_path());
    fs::copy_file(dir_ / "src" / slug / path, root() / path, fs::copy_options::overwrite_existing);
    fs::last_write_time(root() / path, fs::last_write_time(dir_ / "src" / slug / path));
  }
  bool has(const std::string& path) const { return fs::exists(root() / path); }

  testing_support::TempDir dir_{"launch-gate"};
  registry_double::RegistryDouble registry_{dir_.path()};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  runtime::BlockingPool pool_{2};
  std::shared_ptr<duskline::state::AppState> state_;
  std::optional<duskline::api::handlers::PatchStarter> starter_;
  runtime::Uuid product_ = runtime::Uuid::parse(kGame).value();
};

// Every active status refuses before the install is looked at; the others
// and every accepted body get as far as the install check.
TEST_F(LaunchGate, RefusesWhileBusyAndReadsItsBody) {
  const std::string not_installed = R"({"code":"product_not_installed","detail":"install metadata missing for product )" +
                                    std::string(kGame) + "\"}";
  const std::string busy = R"({"code":"patcher_busy","detail":"cannot launch while an operation is in progress"})";
  struct Status {
    ProductStatus status;
    bool refused;
  };
  const Status statuses[] = {{ProductStatus::InstallingDependencies, true}, {ProductStatus::Updating, true},
                             {ProductStatus::Canceling, true},              {ProductStatus::Repairing, true},
                             {ProductStatus::CheckingForUpdate, true},      {ProductStatus::UpToDate, false},
                             {ProductStatus::Paused, false},                {ProductStatus::OutOfDate, false},
                             {ProductStatus::NotInstalled, false}};
  for (const auto& s : statuses) {
    state_->patch_state->set_status(product_.bytes, s.status);
    const auto r = launch("{}");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body, s.refused ? busy : not_installed) << static_cast<int>(s.status);
  }
  state_->patch_state->set_status(product_.bytes, ProductStatus::UpToDate);
  struct Body {
    const char* text;
    unsigned status;
  };
  const Body bodies[] = {{"{}", 422},
                         {"[]", 422},
                         {R"([["a"]])", 422},
                         {R"({"product_id":"x","extra_args":["a"]})", 422},
                         {R"({"extra_args":null})", 422},
                         {R"({"extra_args":[1]})", 422},
                         {R"({"extra_args":[],"extra_args":[]})", 422},
                         {R"([["a"],["b"]])", 422},
                         {R"("launch")", 422}};
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    const auto r = launch(bodies[i].text);
    EXPECT_EQ(r.status, bodies[i].status) << bodies[i].text;
    EXPECT_EQ(r.body == not_installed, i < 4) << bodies[i].text << ": " << r.body;
  }
}

TEST_F(LaunchGate, GatesByTheRecordAndMendsAnUnreadableOne) {
  install();
  // No record: nothing gated, no record made.
  EXPECT_EQ(gate().value(), 0u);
  EXPECT_FALSE(fs::exists(record()));

  cache_manifest("base", {{"Paks/Base.pak", 10}, {"a.txt", 3}});
  const auto a = cache_manifest("bga", {{"Paks/A.pak", 20}, {"Paks/A.ucas", 30}});
  const auto b = cache_manifest("bgb", {{"Paks/B.pak", 40}, {"Paks/B.ucas", 50}, {"Paks/Base.pak", 10}});
  for (auto [slug, path] : {std::pair{"base", "Paks/Base.pak"}, std::pair{"bga", "Paks/A.pak"}, std::pair{"bga", "Paks/A.ucas"},
                            std::pair{"bgb", "Paks/B.pak"}, std::pair{"bgb", "Paks/B.ucas"}})
    place(slug, path);
  testing_support::write_file(root() / "Paks/Orphan.pak", "o");
  // bga pinned to its manifest and all there; bgb complete on disk but
  // pinned to text that is no manifest id; Orphan.pak only recorded.
  const json loaded = {{"modules", {{{"module_id", kBgA}, {"module_slug", "bga"}, {"pinned_manifest_id", a}},
                                    {{"module_id", kBgB}, {"module_slug", "bgb"}, {"pinned_manifest_id", "not-hex"}}}},
                       {"known_paks", {"Paks/Orphan.pak"}},
                       {"base_module_slugs", {"base"}}};
  testing_support::write_file(record(), loaded.dump());
  EXPECT_EQ(gate().value(), 2u);
  EXPECT_FALSE(has("Paks/B.pak") || has("Paks/Orphan.pak"));
  EXPECT_TRUE(has("Paks/A.pak") && has("Paks/Base.pak") && has("Paks/B.ucas"));
  auto saved = json::parse(testing_support::read_file(record()));
  EXPECT_EQ(saved["known_paks"], json({"Paks/A.pak"}));
  EXPECT_EQ(saved["modules"], loaded["modules"]);

  // A gate that changes nothing writes nothing (the compact text stays).
  testing_support::write_file(record(), saved.dump());
  EXPECT_EQ(gate().value(), 0u);
  EXPECT_EQ(testing_support::read_file(record()), saved.dump());

  // Unreadable at the first look, but a patch saves a good record before the
  // lock is free: that one is gated as usual and kept.
  place("bgb", "Paks/B.pak");
  testing_support::write_file(record(), "{broken");
  std::optional<runtime::async::AsyncMutex::Guard> held;
  held.emplace(*state_->background.record_lock.try_lock());
  auto pending = start_gate(product_);
  const auto detail_path = "/v1/products/" + std::string(kGame);
  ASSERT_TRUE(patch_road::eventually([&] { return registry_.count("GET", detail_path) >= 1; }));
  testing_support::write_file(record(), saved.dump());
  held.reset();
  EXPECT_EQ(pending.get().value(), 1u);  // B.pak again
  EXPECT_EQ(json::parse(testing_support::read_file(record()))["modules"], loaded["modules"]);

  // Unreadable under the lock too: every background pak goes (base-listed
  // ones stay), and the record is rewritten with what remains.
  place("bgb", "Paks/B.pak");
  testing_support::write_file(record(), "{broken");
  {
    runtime::log::CaptureScope capture;
    EXPECT_EQ(gate().value(), 0u);  // this branch reports no count
    bool warned = false;
    for (const auto& e : capture.sink().events())
      warned = warned || e.message.starts_with("background record unreadable; gating every background container: parsing background record");
    EXPECT_TRUE(warned);
  }
  EXPECT_FALSE(has("Paks/A.pak") || has("Paks/B.pak"));
  EXPECT_TRUE(has("Paks/Base.pak"));
  EXPECT_EQ(json::parse(testing_support::read_file(record())),
            json::parse(R"({"modules":[],"known_paks":[],"base_module_slugs":[]})"));
}

// The preparation never fails: a gate without install metadata is a
// warning, and the hold is handed back all the same.
TEST_F(LaunchGate, PreparationWarnsAndHoldsWhenTheGateFails) {
  runtime::log::CaptureScope capture;
  std::optional<duskline::state::LaunchHold> hold;
  runtime::async::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        hold.emplace(co_await duskline::game_launcher::prepare_launch(state_, pool_, platform::posix_file_system(), product_));
      },
      asio::use_future)
      .get();
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->product_id(), product_);
  EXPECT_EQ(state_->background.launch_holds.with([&](auto& m) { return m.at(product_); }), 1u);
  bool warned = false;
  for (const auto& e : capture.sink().events())
    warned = warned || e.message == "background mount gate failed: install metadata missing for product " + std::string(kGame);
  EXPECT_TRUE(warned);
}

// A game that ends at once: its exit is logged once, the running flag goes
// (game_ready stays) and the supervisor finds one wake-up waiting.
TEST_F(LaunchGate, ExitWatchClearsTheFlagAndWakesTheSupervisor) {
  state_->patch_state->set_status(product_.bytes, ProductStatus::UpToDate);
  state_->patch_state->update_in_place(product_.bytes, [](duskline::patch_state::ProductState& s) {
    s.game_running = true;
    s.game_ready = true;
    return true;
  });
  auto game = duskline::game_launcher::spawn_game_process(testing_support::built_program("stand_in_program"), dir_.path(), {});
  ASSERT_TRUE(game) << game.error().alternate();
  runtime::log::CaptureScope capture;
  runtime::async::co_spawn(io_, duskline::game_launcher::watch_game_exit(state_, std::move(*game), product_), asio::use_future).get();
  const auto s = state_->patch_state->snapshot(product_.bytes);
  EXPECT_FALSE(s.game_running);
  EXPECT_TRUE(s.game_ready);
  EXPECT_TRUE(state_->background.wake.has_permit());
  std::size_t exits = 0;
  for (const auto& e : capture.sink().events()) exits += e.message == "game process exited";
  EXPECT_EQ(exits, 1u);
}

}  // namespace launch_gate_test
