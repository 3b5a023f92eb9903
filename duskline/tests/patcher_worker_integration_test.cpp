// The patcher worker with the real Patcher against nginx serving two
// releases made by release_builder: a first install, a user check that
// preempts a background check, a user check refused while a patch runs, a
// patch cancelled while its bundles download and a new patch that converges.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/errors/classification.hpp"
#include "duskline/patch_state/manager.hpp"
#include "duskline/patcher_worker/preemption.hpp"
#include "duskline/patcher_worker/real/real_patcher.hpp"
#include "patcher/patch/manifest/public_key.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace duskline::patcher_worker {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using errors::ErrorCode;
using patcher::patch::PatcherResult;
using runtime::async::Completion;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::write_file;

// Bounds the polling in eventually and the waits on futures, so a step that hangs shows up as a
// failed check after a minute.
constexpr auto kLong = std::chrono::seconds(60);

// The real patcher; a call may be held at its start until the test lets it
// go or its token fires (then it goes on with the fired token).
class HeldPatcher final : public PatcherBackend {
 public:
  explicit HeldPatcher(std::shared_ptr<RealPatcher> real) : real_(std::move(real)) {}

  // Arms a gate for the next check or patch only, so it must be called before that call is
  // submitted. Arming twice before a call arrives replaces the first gate, which then holds
  // nothing. Setting the returned gate lets the call go on.
  std::shared_ptr<Completion<bool>> hold_next() {
    auto gate = std::make_shared<Completion<bool>>();
    std::lock_guard lock(mutex_);
    next_gate_ = gate;
    return gate;
  }
  // True only while a call is parked inside hold, which tells the test that the worker has reached
  // the backend. It is atomic because the test thread polls it while an io thread writes it.
  bool holding() const { return holding_.load(); }

  asio::awaitable<PatcherResult<CheckOutcome>> check(const CheckParameters& p, runtime::CancellationToken token) override {
    // The same token goes on to the real patcher after the hold, so a cancellation that arrived
    // while the call was parked is seen there and not lost.
    co_await hold(token);
    co_return co_await real_->check(p, token);
  }
  asio::awaitable<PatcherResult<void>> patch(const PatchRequestParameters& p, runtime::CancellationToken token) override {
    co_await hold(token);
    co_return co_await real_->patch(p, token);
  }

 private:
  asio::awaitable<void> hold(const runtime::CancellationToken& token) {
    std::shared_ptr<Completion<bool>> gate;
    {
      // The exchange under the lock hands the gate to exactly one call and leaves null for the
      // next, which passes straight through. The scope ends before the co_await below: the
      // coroutine may resume on the other io thread, and a std::mutex must be unlocked by the
      // thread that locked it.
      std::lock_guard lock(mutex_);
      gate = std::exchange(next_gate_, nullptr);
    }
    if (!gate) co_return;
    // Without this hook a cancelled call would stay parked until the test set the gate. The bool
    // is not read after the wait: false and true both just release the call, and the token tells
    // the real patcher which it was. The hook is in place before holding_ turns true, so a test
    // that sees holding() can already cancel.
    auto on_cancel = token.on_cancel([gate] { gate->set(false); });
    holding_ = true;
    co_await Completion<bool>::wait(gate);
    holding_ = false;
  }

  std::shared_ptr<patch_state::PatchStateManager> states_;
  std::shared_ptr<RealPatcher> real_;
  std::mutex mutex_;
  std::shared_ptr<Completion<bool>> next_gate_;
  std::atomic<bool> holding_{false};
};

// The same size and seed give the same bytes on every run, which is how two releases can share an
// identical file. Random content also hardly compresses, so a large file stays a large download.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Builds a release of `src` into `content`; returns its manifest id text.
std::string build_release(const fs::path& src, const fs::path& content, const fs::path& key) {
  const auto built = run_command({testing_support::built_program("release_builder"), src.string(), "--out",
                                  content.string(), "--key", key.string(), "--version", "1", "--min", "4096",
                                  "--avg", "16384", "--max", "65536"});
  // A non-fatal check, because the ASSERT macros need a function that returns void.
  EXPECT_EQ(built.exit_code, 0) << built.err;
  // The builder's output starts with the manifest id as 16 characters. It names the manifest in
  // manifest_url and is compared with the id a check reports.
  return built.out.substr(0, 16);
}

// Sets both access and modification time, with zero nanoseconds. A failed ASSERT here leaves only
// this helper; the caller goes on.
void set_mtime_seconds(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Tests the condition before looking at the clock, so one that already holds returns at once. The
// condition runs on the calling thread and must be safe to read while the io threads work.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Walks the expected tree only: each of its regular files must exist in the actual one with equal
// bytes, while extra files there do not matter.
void expect_same_tree(const fs::path& expected, const fs::path& actual) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(expected)) {
    if (!entry.is_regular_file()) continue;
    const auto rel = fs::relative(entry.path(), expected);
    ASSERT_TRUE(fs::exists(actual / rel)) << rel;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not megabytes of binary
    // data.
    EXPECT_TRUE(read_file(entry.path()) == read_file(actual / rel)) << rel;
    ++files;
  }
  // An empty or wrong expected folder would otherwise pass without comparing anything.
  EXPECT_GT(files, 0u);
}

// Collects every state a watcher of the cell sees until `stop` fires.
asio::awaitable<void> watch_states(std::shared_ptr<patch_state::StateCell> cell, runtime::CancellationToken stop,
                                   std::mutex& mutex, std::vector<patch_state::ProductState>& seen) {
  // Read when the coroutine first runs, so the state already in the cell is not collected, only
  // changes after it.
  std::uint64_t version = cell->version();
  for (;;) {
    auto next = co_await cell->changed(version, stop);
    if (!next) co_return;
    // Moves the starting point for the next wait past the state just received. The lock is taken
    // only after the wait, so it is never held across a suspension.
    version = next->second;
    std::lock_guard lock(mutex);
    seen.push_back(std::move(next->first));
  }
}

// The test thread drives the steps and blocks on futures, while two threads run io_ for the worker
// and the coroutines. Coroutines must therefore not touch test locals after the test has left
// them.
class PatcherWorkerEndToEnd : public ::testing::Test {
 protected:
  // If an ASSERT fails here, gtest skips the test body but still calls TearDown, which copes with
  // an unset worker and no threads.
  void SetUp() override {
    key_ = dir_ / "key.pem";
    ASSERT_EQ(run_command({"openssl", "genrsa", "-out", key_.string(), "2048"}).exit_code, 0);
    ASSERT_EQ(run_command({"openssl", "rsa", "-in", key_.string(), "-RSAPublicKey_out", "-outform", "DER", "-out",
                           (dir_ / "pub.der").string()})
                  .exit_code,
              0);
    // Release 1: a few small files. Release 2: one changed, one new large
    // file, so that a patch to it spends a while downloading bundles.
    write_file(dir_ / "r1" / "Game" / "a.txt", "first release\n");
    write_file(dir_ / "r1" / "Game" / "Data" / "b.bin", random_bytes(300000, 1));
    write_file(dir_ / "r2" / "Game" / "a.txt", "second release\n");
    // Same size and seed as in release 1, so this file has the same content in both releases.
    write_file(dir_ / "r2" / "Game" / "Data" / "b.bin", random_bytes(300000, 1));
    // 24 << 20 is 25,165,824 bytes, against 300,000 for the other binary file.
    write_file(dir_ / "r2" / "Game" / "Data" / "c.bin", random_bytes(24 << 20, 2));
    // Whole-second times, as the release records them.
    std::int64_t t = 1'700'000'000;
    // Must run before the releases are built from these files. Each file gets its own second,
    // though which one depends on the directory order.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file()) set_mtime_seconds(entry.path(), t++);
    id1_ = build_release(dir_ / "r1", dir_ / "content", key_);
    id2_ = build_release(dir_ / "r2", dir_ / "content", key_);
    nginx_.emplace(dir_ / "content", dir_ / "nginx");

    auto key = patcher::patch::load_manifest_public_key(dir_ / "pub.der");
    ASSERT_TRUE(key);
    // One emitter is shared by the state manager, the patcher and the test's own handlers. This is
    // how the patcher's progress reaches the state cells that the test watches.
    events_ = ::patcher::events::EventEmitter::create();
    states_ = patch_state::PatchStateManager::create(events_);
    real_ = std::make_shared<RealPatcher>(agent_patcher_config(std::move(*key)), events_);
    held_ = std::make_shared<HeldPatcher>(real_);
    // work_ keeps run() from returning while nothing is queued yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // The worker gets the holding wrapper, not real_, so the test can stop its calls at their
    // start.
    worker_.emplace(PatcherWorker::create(io_.get_executor(), held_));
  }
  void TearDown() override {
    // The order matters: the worker goes first while the io threads can still serve it, then the
    // guard, since run() cannot return while the guard exists and join would wait forever. The
    // threads use this fixture and must end before its members do.
    worker_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  std::string manifest_url(const std::string& id) { return nginx_->http_url("/manifests/" + id + ".manifest"); }

  CheckParameters check_params(const std::string& id) {
    CheckParameters p;
    p.release_location = manifest_url(id);
    p.install_root = install_.string();
    // A check names the database only once the file exists, whereas patch_params always names the
    // path.
    if (fs::exists(database_)) p.database_path = database_.string();
    return p;
  }
  PatchRequestParameters patch_params(const std::string& id) {
    PatchRequestParameters p;
    p.release_location = manifest_url(id);
    // Trailing slashes come off below, so a base ending in two loses both; the empty test keeps
    // back() off an empty string.
    p.content_base_url = nginx_->http_url("");
    while (!p.content_base_url.empty() && p.content_base_url.back() == '/') p.content_base_url.pop_back();
    p.install_root = install_.string();
    p.database_path = database_.string();
    return p;
  }

  // The body runs on an io thread, so anything passed to it by reference must live until the
  // future is ready.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future);
  }

  // The command carries the sending half of a one-shot and the coroutine below awaits the other
  // half. Acceptance only means the command was taken; the patch's result comes through the reply.
  // The request handle lives until this function returns, so it covers the whole patch.
  PatchReply patch_through_enqueue(const std::string& id) {
    auto request = worker_->register_request(WorkerOperationKind::Patch, product_);
    auto [tx, rx] = runtime::async::OneShot<PatchReply>::make();
    auto accepted = run_unless_cancelled(request, *worker_, PatchCommand{patch_params(id), request.lifecycle(), std::move(tx)});
    EXPECT_TRUE(accepted);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    auto reply = spawn(receive_patch(std::move(rx)));
    EXPECT_EQ(reply.wait_for(kLong), std::future_status::ready);
    return reply.get();
  }
  static asio::awaitable<PatchReply> receive_patch(PatchReplyReceiver rx) {
    auto reply = co_await rx.receive();
    // No reply at all becomes an error of its own, apart from a patch that ran and failed, whose
    // error is inside the reply.
    if (!reply) co_return std::unexpected(errors::AgentError::message("patcher worker closed"));
    co_return std::move(*reply);
  }

  // Declared first because install_ and database_ are built from it, and so destroyed last, after
  // the server that uses the folder.
  testing_support::TempDir dir_{"orv-worker-e2e"};
  fs::path key_;
  fs::path install_ = dir_ / "install";
  fs::path database_ = dir_ / "db" / "product.db";
  std::string id1_, id2_;
  std::optional<content_services::NginxServer> nginx_;
  std::shared_ptr<::patcher::events::EventEmitter> events_;
  std::shared_ptr<patch_state::PatchStateManager> states_;
  std::shared_ptr<RealPatcher> real_;
  std::shared_ptr<HeldPatcher> held_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::optional<PatcherWorker> worker_;
  ProductId product_{0x11, 0x22};
};

TEST_F(PatcherWorkerEndToEnd, InstallsPreemptsRefusesCancelsAndConverges) {
  fs::create_directories(install_);
  fs::create_directories(database_.parent_path());

  // 1. A patch through enqueue installs release 1 into the empty folder,
  //    while a watcher follows the product's state; a status change of
  //    another product meanwhile does not stop its progress.
  states_->set_status(product_, patch_state::ProductStatus::Updating);
  runtime::CancellationToken stop_watching;
  std::mutex seen_mutex;
  std::vector<patch_state::ProductState> seen;
  // stop_watching, seen_mutex and seen are locals of the test, so the watcher has to be stopped
  // and waited for before they go.
  auto watcher = spawn(watch_states(states_->channel(product_), stop_watching, seen_mutex, seen));
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> other_changed{false};
  // The exchange makes only the first progress event change the other product, even if events
  // arrive on several threads at once. The handler refers to a local and is removed as soon as the
  // patch returns.
  auto other = events_->insert(::patcher::events::make_handler([&](const ::patcher::events::PatchEvent& e) {
    if (std::holds_alternative<::patcher::events::event::Progress>(e) && !other_changed.exchange(true))
      states_->set_status(patch_state::ProductId{0x99}, patch_state::ProductStatus::OutOfDate);
  }));
  auto first = patch_through_enqueue(id1_);
  ::patcher::events::remove(other);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(first) << first.error().alternate();
  expect_same_tree(dir_ / "r1", install_);
  stop_watching.cancel();
  ASSERT_EQ(watcher.wait_for(kLong), std::future_status::ready);
  {
    std::lock_guard lock(seen_mutex);
    std::uint64_t downloaded = 0, total = 0;
    std::size_t with_progress = 0;
    for (const auto& s : seen) {
      if (!s.progress) continue;
      ++with_progress;
      // Equal values are allowed, since a state can be published again with no new bytes.
      EXPECT_GE(s.progress->total_bytes_downloaded, downloaded) << "downloaded bytes never fall";
      downloaded = s.progress->total_bytes_downloaded;
      total = s.progress->total_bytes_to_download;
    }
    EXPECT_TRUE(other_changed.load());
    EXPECT_GT(with_progress, 1u) << "progress kept coming after another product's status change";
    EXPECT_GT(total, 0u);
    EXPECT_EQ(downloaded, total) << "the last progress shows the whole download";
    // Whole percents run from 0 to 100, which is 101 values. A patch of 3.4 seconds may publish
    // 101 + 3 + 2 = 106 times, the 2 being slack for the cut-off fraction and the edges.
    EXPECT_LE(with_progress, 101u + static_cast<std::size_t>(seconds) + 2) << "one publish per whole percent plus one a second";
  }

  // 2. A user check while a background check of release 2 runs cancels it
  //    and then answers release 2 with a plan.
  auto gate = held_->hold_next();
  auto background = spawn(submit_user_check(*worker_, check_params(id2_), product_, WorkerOperationOrigin::Background, nullptr));
  // Makes sure the background check is inside the backend before the user check is sent; otherwise
  // there might be nothing to preempt.
  ASSERT_TRUE(eventually([&] { return held_->holding(); }));
  auto user_request = worker_->register_request(WorkerOperationKind::CheckUserRequest, product_);
  auto user = spawn(submit_user_check(*worker_, check_params(id2_), product_, WorkerOperationOrigin::UserRequest, &user_request));
  // The test never sets this gate, so only the background check's fired token can release it.
  ASSERT_EQ(background.wait_for(kLong), std::future_status::ready);
  auto background_reply = background.get();
  ASSERT_FALSE(background_reply);
  EXPECT_EQ(errors::error_code_for(background_reply.error()), ErrorCode::Cancelled) << background_reply.error().alternate();
  ASSERT_EQ(user.wait_for(kLong), std::future_status::ready);
  auto user_reply = user.get();
  ASSERT_TRUE(user_reply) << user_reply.error().alternate();
  // Padded to 16 upper-case digits to match the builder's text: 0x1A2B would read
  // 0000000000001A2B.
  EXPECT_EQ(fmt::format("{:016X}", user_reply->manifest_id), id2_);
  EXPECT_TRUE(user_reply->plan);
  EXPECT_FALSE(user_reply->repair);

  // 3. A patch to release 2, held at its start: a user check is refused at
  //    once. Let go, it is cancelled while its bundles download.
  auto patch_gate = held_->hold_next();
  auto patch_request = std::make_shared<RequestHandle>(worker_->register_request(WorkerOperationKind::Patch, product_));
  auto sent = spawn(send_command(*worker_, patch_params(id2_), *patch_request));
  ASSERT_TRUE(eventually([&] { return held_->holding(); }));
  auto refused_request = worker_->register_request(WorkerOperationKind::CheckUserRequest, product_);
  auto refused = spawn(submit_user_check(*worker_, check_params(id2_), product_, WorkerOperationOrigin::UserRequest, &refused_request));
  // The patch is still parked here, so an answer now shows that the refusal does not wait for the
  // patch to end.
  ASSERT_EQ(refused.wait_for(kLong), std::future_status::ready);
  auto refused_reply = refused.get();
  ASSERT_FALSE(refused_reply);
  EXPECT_EQ(errors::error_code_for(refused_reply.error()), ErrorCode::PatcherBusy);
  std::atomic<bool> cancelled_in_download{false};
  // Cancelling from the event of the first bundle response places the cancellation inside the
  // download without any timing. The handler is registered before the gate opens, so that response
  // cannot be missed.
  auto registration = events_->insert(::patcher::events::make_handler([&](const ::patcher::events::PatchEvent& e) {
    const auto* started = std::get_if<::patcher::events::event::HttpResponseStarted>(&e);
    if (started && started->url.find("/bundles/") != std::string::npos && !cancelled_in_download.exchange(true))
      worker_->cancel_request(WorkerOperationKind::Patch, product_);
  }));
  patch_gate->set(true);
  ASSERT_EQ(sent.wait_for(kLong), std::future_status::ready);
  auto patch_reply = sent.get();
  ::patcher::events::remove(registration);
  // Shows that the cancellation came from the handler, and so that a bundle response had really
  // started.
  EXPECT_TRUE(cancelled_in_download.load());
  ASSERT_FALSE(patch_reply);
  EXPECT_EQ(errors::error_code_for(patch_reply.error()), ErrorCode::Cancelled) << patch_reply.error().alternate();
  // Lets go of the finished request before the next step registers another for the same kind and
  // product.
  patch_request.reset();

  // 4. A new patch converges to a verified install of release 2.
  auto second = patch_through_enqueue(id2_);
  ASSERT_TRUE(second) << second.error().alternate();
  expect_same_tree(dir_ / "r2", install_);
  auto verify_request = worker_->register_request(WorkerOperationKind::CheckUserRequest, product_);
  auto verified = spawn(submit_user_check(*worker_, check_params(id2_), product_, WorkerOperationOrigin::UserRequest, &verify_request));
  ASSERT_EQ(verified.wait_for(kLong), std::future_status::ready);
  auto verified_reply = verified.get();
  ASSERT_TRUE(verified_reply) << verified_reply.error().alternate();
  // With release 2 in place, a check against it finds neither a plan nor a repair, unlike step 2,
  // where the same check answered with a plan.
  EXPECT_FALSE(verified_reply->plan);
  EXPECT_FALSE(verified_reply->repair);
}

}  // namespace
}  // namespace duskline::patcher_worker
