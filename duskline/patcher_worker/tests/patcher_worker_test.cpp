// The patcher worker with a scripted patcher whose calls block until the test
// releases them or their token fires: the claim, the pause gates, the command
// guard's order, the end of the task, the request map and the preemption of
// background work. The worker runs on two threads, as in the agent.
#include "duskline/patcher_worker/preemption.hpp"
#include "duskline/patcher_worker/request.hpp"
#include "duskline/patcher_worker/worker.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/errors/classification.hpp"

namespace duskline::patcher_worker {
namespace {

namespace asio = boost::asio;
namespace log = runtime::log;
using errors::ErrorCode;
using patcher::patch::PatcherError;
using patcher::patch::PatcherResult;
using runtime::async::Completion;

// Ceiling for waits that should end far sooner. Running into it fails the test, so a normal run
// never spends this time.
constexpr auto kLong = std::chrono::seconds(20);

// Calls block until released (success) or until their token fires (the
// patcher's cancelled error).
class ScriptedPatcher final : public PatcherBackend {
 public:
  // One recorded call. The kind joins the method and the install root, as in "check:/user", so a
  // test can tell which command got through. The completion is shared because the test, the
  // waiting coroutine and the cancel callback each hold it.
  struct Call {
    std::string kind;
    std::shared_ptr<Completion<bool>> release = std::make_shared<Completion<bool>>();
  };

  // A released check answers with the manifest id 0x1234, which the tests look for to know that
  // the outcome travelled through the reply unchanged.
  asio::awaitable<PatcherResult<CheckOutcome>> check(const CheckParameters& p, runtime::CancellationToken token) override {
    auto call = begin("check:" + p.install_root);
    bool released = co_await wait(call, token);
    if (!released) co_return std::unexpected(PatcherError::cancelled());
    CheckOutcome outcome;
    outcome.manifest_id = 0x1234;
    co_return outcome;
  }

  asio::awaitable<PatcherResult<void>> patch(const PatchRequestParameters& p, runtime::CancellationToken token) override {
    auto call = begin("patch:" + p.install_root);
    bool released = co_await wait(call, token);
    if (!released) co_return std::unexpected(PatcherError::cancelled());
    co_return PatcherResult<void>{};
  }

  // Takes the lock because the test thread reads the list while a worker thread may be appending
  // to it.
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Throws for an index that has not been recorded yet, so tests wait for calls() to reach i + 1
  // first. The shared pointer stays valid while the vector grows.
  std::shared_ptr<Call> call(std::size_t i) {
    std::lock_guard lock(mutex_);
    return calls_.at(i);
  }
  // The mutex is already free again when set runs, so whatever it resumes may use the patcher's
  // own methods.
  void release(std::size_t i) { call(i)->release->set(true); }

 private:
  // Records the call before the coroutine suspends. Once calls() gives n, n calls have really
  // reached the patcher, and the tests use this as their signal that a command is running.
  std::shared_ptr<Call> begin(std::string kind) {
    auto call = std::make_shared<Call>();
    call->kind = std::move(kind);
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return call;
  }
  // A call for the install root "/stubborn" does not hear its token.
  static asio::awaitable<bool> wait(std::shared_ptr<Call> call, runtime::CancellationToken token) {
    auto release = call->release;
    if (call->kind.ends_with(":/stubborn")) co_return co_await Completion<bool>::wait(release);
    // The registration lives in the coroutine's frame for the length of the wait. The value tells
    // who completed it: true came from release, false from the token.
    auto on_cancel = token.on_cancel([release] { release->set(false); });
    co_return co_await Completion<bool>::wait(release);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> calls_;
};

// Polls `condition` for up to 20 s.
template <class F>
bool eventually(F condition) {
  // The condition is tested before the clock, so it runs at least once. It runs on the test's
  // thread and must take the locks it needs by itself.
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The worker runs on two threads of its own while the test body stays on the main one, so a test
// can block on a future without stopping the worker. Most tests follow one pattern: submit, wait
// until the patcher has been called, then release or cancel, then read the reply.
class PatcherWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Without this reset run() would not return and the joins would hang. The test body has ended
    // by now and its worker handles are gone, so the worker's loop can end too.
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Runs an awaitable on the worker's threads and waits for its value.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    // The future carries the coroutine's value, or rethrows from get() an exception that left it.
    return asio::co_spawn(io_, std::move(aw), asio::use_future);
  }
  // Blocks the calling thread, so it belongs in the test body. In a coroutine it would hold up one
  // of the two worker threads.
  template <class T>
  T await(asio::awaitable<T> aw) {
    auto f = spawn(std::move(aw));
    EXPECT_EQ(f.wait_for(kLong), std::future_status::ready);
    return f.get();
  }

  // Spawns the task on io_. The patcher is the fixture's, so call indexes run on through the whole
  // test and start at 0.
  PatcherWorker make_worker() { return PatcherWorker::create(io_.get_executor(), patcher_); }

  asio::io_context io_;
  // Keeps run() from returning while nothing is queued, as before the first spawn. It must be
  // declared after io_, from which it is made.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<ScriptedPatcher> patcher_ = std::make_shared<ScriptedPatcher>();
  // Collects the log events of the test. Some outcomes, such as the end of the worker's task, are
  // checked through an event alone.
  log::CaptureScope capture_;
};

// The number goes into the first and the last byte, so product(2) is rendered as
// 02000000-0000-0000-0000-000000000002, the text that the log test expects.
ProductId product(std::uint8_t n) { return ProductId{n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n}; }

// Sets the install root alone, which is the one parameter that the scripted patcher reads.
CheckParameters check_params(std::string root = "/install") {
  CheckParameters p;
  p.install_root = std::move(root);
  return p;
}
PatchRequestParameters patch_params(std::string root = "/install") {
  PatchRequestParameters p;
  p.install_root = std::move(root);
  return p;
}

// Makes a command together with the receiver of its reply. By default it has no lifecycle, so the
// worker gives the check a token of its own. The receiver has to be kept, since a reply cannot be
// delivered once it is destroyed.
std::pair<CheckCommand, CheckReplyReceiver> check_command(std::optional<RequestLifecycle> lifecycle = std::nullopt,
                                                          std::string root = "/install") {
  auto [tx, rx] = runtime::async::OneShot<CheckReply>::make();
  return {CheckCommand{check_params(std::move(root)), std::move(lifecycle), std::move(tx)}, std::move(rx)};
}
// The lifecycle comes from a RequestHandle, so cancelling or releasing that request also reaches
// the command.
std::pair<PatchCommand, PatchReplyReceiver> patch_command(RequestLifecycle lifecycle, std::string root = "/install") {
  auto [tx, rx] = runtime::async::OneShot<PatchReply>::make();
  return {PatchCommand{patch_params(std::move(root)), std::move(lifecycle), std::move(tx)}, std::move(rx)};
}

// There are two levels of failure. An empty optional means that the sender went away without a
// reply, while a filled one can still hold an error. Hence "reply && *reply" stands for success
// and "reply && !*reply" for a reply that carries an error.
template <class T>
asio::awaitable<std::optional<T>> receive(typename runtime::async::OneShot<T>::Receiver rx) {
  co_return co_await rx.receive();
}

// Compares the code and the full text, because different refusals share a code: "was paused" and
// "was paused before execution" are both Cancelled.
void expect_error(const errors::AgentError& e, ErrorCode code, const std::string& text) {
  EXPECT_EQ(errors::error_code_for(e), code) << e.alternate();
  EXPECT_EQ(e.alternate(), text);
}

// Each slot under its own lock, one at a time (the worker's lock order).
bool is_idle(const PatcherWorker& w) {
  // The slots are read one after another, not as one snapshot. The answer is only meaningful when
  // no other thread is submitting a command at that moment.
  if (w.busy_flag() || w.current_operation()) return false;
  std::lock_guard lock(w.shared()->lifecycle_mutex);
  return !w.shared()->request_lifecycle;
}

// Two threads submit at the same moment, twenty times over. The winner of each round is released
// and its reply received before the next round starts, so every round begins with an idle worker.
TEST_F(PatcherWorkerTest, OfTwoSimultaneousSubmissionsExactlyOneWins) {
  auto worker = make_worker();
  for (int round = 0; round < 20; ++round) {
    std::barrier start(2);
    std::array<std::optional<errors::AgentResult<void>>, 2> results;
    std::array<CheckReplyReceiver*, 2> receivers{};
    std::vector<std::thread> submitters;
    std::vector<std::optional<CheckReplyReceiver>> rxs(2);
    // Each thread writes only to its own index, so the arrays need no lock, and the joins make the
    // writes visible to the test.
    for (int i = 0; i < 2; ++i) {
      submitters.emplace_back([&, i] {
        auto [command, rx] = check_command(std::nullopt, "/root" + std::to_string(i));
        rxs[i].emplace(std::move(rx));
        // Both commands are built by this point, so the two enqueue calls race and not the setup
        // before them.
        start.arrive_and_wait();
        results[i] = worker.enqueue({WorkerOperationKind::CheckBackground, product(static_cast<std::uint8_t>(i + 1))},
                                    std::move(command));
      });
    }
    for (auto& t : submitters) t.join();
    (void)receivers;
    // If the first thread was refused, the second is taken as the winner. The next two asserts
    // then rule out the other cases: with two winners the second assert fails, with none the first
    // does.
    const int winner = results[0]->has_value() ? 0 : 1;
    ASSERT_TRUE(results[winner]->has_value());
    ASSERT_FALSE(results[1 - winner]->has_value());
    expect_error(results[1 - winner]->error(), ErrorCode::PatcherBusy, "patcher is busy");
    // Thread i submits for product i + 1, so a win by thread 1 must show product(2). The slot is
    // still filled because the patcher's call blocks until it is released.
    EXPECT_EQ(worker.current_operation()->product_id, product(static_cast<std::uint8_t>(winner + 1)));
    // Calls add up over the rounds: round 3 waits for the fourth call and then uses index 3.
    ASSERT_TRUE(eventually([&] { return patcher_->calls() == static_cast<std::size_t>(round + 1); }));
    EXPECT_EQ(patcher_->call(round)->kind, "check:/root" + std::to_string(winner));
    patcher_->release(round);
    auto reply = await(receive<CheckReply>(std::move(*rxs[winner])));
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->manifest_id, 0x1234u);
  }
}

// The task is created without being spawned, so the command is certain to be in the queue when the
// pause comes. A running worker could have taken it first.
TEST_F(PatcherWorkerTest, ACommandPausedWhileQueuedIsNeverRun) {
  auto [worker, task] = PatcherWorker::create_unspawned(patcher_);
  auto request = std::make_unique<RequestHandle>(worker.register_request(WorkerOperationKind::Patch, product(1)));
  auto [command, rx] = patch_command(request->lifecycle());
  ASSERT_TRUE(run_unless_cancelled(*request, worker, std::move(command)));
  EXPECT_TRUE(worker.cancel_request(WorkerOperationKind::Patch, product(1)));
  // The worker starts only now. It takes the command, finds its token already cancelled on
  // activation and answers without calling the patcher.
  asio::co_spawn(io_, run(std::move(task)), asio::detached);
  auto reply = await(receive<PatchReply>(std::move(rx)));
  ASSERT_TRUE(reply && !*reply);
  // The words "before execution" show that the worker refused the command, and not
  // run_unless_cancelled.
  expect_error(reply->error(), ErrorCode::Cancelled, "patcher request was paused before execution");
  EXPECT_EQ(patcher_->calls(), 0u);
  // This needs no polling, because the worker clears its slots before it sends the reply.
  EXPECT_TRUE(is_idle(worker));
  // The next command runs normally.
  auto next = worker.register_request(WorkerOperationKind::Patch, product(1));
  // The paused handle is still alive here. The new request has the same operation but its own
  // token, so the old pause must not reach it.
  auto [command2, rx2] = patch_command(next.lifecycle());
  ASSERT_TRUE(run_unless_cancelled(next, worker, std::move(command2)));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  patcher_->release(0);
  auto reply2 = await(receive<PatchReply>(std::move(rx2)));
  ASSERT_TRUE(reply2 && *reply2);
}

// The pause comes before the submission. The test under the map's lock must turn the command away
// before enqueue claims the worker, which is why the busy flag stays clear.
TEST_F(PatcherWorkerTest, APausedRequestIsNotSubmitted) {
  auto worker = make_worker();
  auto request = worker.register_request(WorkerOperationKind::Patch, product(1));
  worker.cancel_request(WorkerOperationKind::Patch, product(1));
  auto [command, rx] = patch_command(request.lifecycle());
  auto accepted = run_unless_cancelled(request, worker, std::move(command));
  ASSERT_FALSE(accepted);
  expect_error(accepted.error(), ErrorCode::Cancelled, "patcher request was paused");
  EXPECT_FALSE(worker.busy_flag());
  // The refused command was destroyed and its reply sender with it, so the receiver ends with an
  // empty optional and does not wait forever.
  auto reply = await(receive<PatchReply>(std::move(rx)));
  EXPECT_FALSE(reply) << "the refused command's reply sender was dropped";
}

// Looks at the worker from the coroutine that the reply resumes, the earliest point at which a
// caller could act on it. A look from the test's thread would come later and could hide a reply
// sent before the slots were cleared.
asio::awaitable<bool> idle_when_reply_arrives(const PatcherWorker& worker, CheckReplyReceiver rx,
                                              std::shared_ptr<runtime::async::Notify::Waiter> idle_waiter) {
  auto reply = co_await rx.receive();
  co_return reply && *reply && is_idle(worker) && idle_waiter->is_notified();
}

// Checks the order in which a command is completed: slots cleared and idle waiters notified first,
// the reply last. It also checks the spans and fields of the events logged on the way.
TEST_F(PatcherWorkerTest, TheGuardClearsEverythingAndWakesIdleWaitersBeforeTheReply) {
  auto worker = make_worker();
  auto [command, rx] = check_command();
  ASSERT_TRUE(worker.enqueue({WorkerOperationKind::CheckUserRequest, product(2)}, std::move(command)));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  {
    std::lock_guard lock(worker.shared()->lifecycle_mutex);
    EXPECT_TRUE(worker.shared()->request_lifecycle) << "a check without a lifecycle runs with a fresh token";
  }
  // Registered while the command still blocks, so the notification cannot come before there is a
  // waiter to receive it.
  auto waiter = std::make_shared<runtime::async::Notify::Waiter>(worker.shared()->idle.register_waiter());
  auto observed = spawn(idle_when_reply_arrives(worker, std::move(rx), waiter));
  patcher_->release(0);
  ASSERT_EQ(observed.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(observed.get());
  const auto completed = capture_.sink().find("patcher command completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].field_value("success"), "true");
  // The three spans show the whole nesting: the worker's creation, its loop and this one command.
  EXPECT_TRUE(completed[0].in_span("new") && completed[0].in_span("run") && completed[0].in_span("dispatch"));
  const auto dispatching = capture_.sink().find("dispatching patcher command");
  ASSERT_EQ(dispatching.size(), 1u);
  // This event renders the slot, hence the "Some(...)" around the operation. The queued event
  // below renders the operation itself.
  EXPECT_EQ(dispatching[0].field_value("operation"),
            "Some(WorkerOperation { kind: Check(UserRequest), product_id: 02000000-0000-0000-0000-000000000002 })");
  EXPECT_EQ(capture_.sink().find("queued patcher command").at(0).field_value("operation"),
            "WorkerOperation { kind: Check(UserRequest), product_id: 02000000-0000-0000-0000-000000000002 }");
}

// No request is registered here, so the request map has nothing to cancel. The cancel has to find
// the token of the running command in the lifecycle slot.
TEST_F(PatcherWorkerTest, CancellingTheCurrentCheckWithoutARequestStopsIt) {
  auto worker = make_worker();
  auto [command, rx] = check_command();
  ASSERT_TRUE(worker.enqueue({WorkerOperationKind::CheckBackground, product(3)}, std::move(command)));
  // Once the patcher has been called, the token is sure to be in the slot.
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  EXPECT_TRUE(worker.cancel_request(WorkerOperationKind::CheckBackground, product(3)));
  auto reply = await(receive<CheckReply>(std::move(rx)));
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(errors::error_code_for(reply->error()), ErrorCode::Cancelled);
  EXPECT_TRUE(is_idle(worker));
}

// The receiver is destroyed at the end of the inner block while the check still blocks. Completing
// it then finds nobody to answer, and the worker must still be cleared for the next command.
TEST_F(PatcherWorkerTest, ADroppedReceiverLeavesTheWorkerUsable) {
  auto worker = make_worker();
  {
    auto [command, rx] = check_command();
    ASSERT_TRUE(worker.enqueue({WorkerOperationKind::CheckBackground, product(1)}, std::move(command)));
  }
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  patcher_->release(0);
  // There is no reply to wait for, so the test polls for the log event and then for the idle
  // state.
  ASSERT_TRUE(eventually([&] { return capture_.sink().contains("patcher command recipient was dropped"); }));
  ASSERT_TRUE(eventually([&] { return is_idle(worker); }));
  auto [command, rx] = check_command();
  ASSERT_TRUE(worker.enqueue({WorkerOperationKind::CheckBackground, product(1)}, std::move(command)));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 2; }));
  patcher_->release(1);
  auto reply = await(receive<CheckReply>(std::move(rx)));
  ASSERT_TRUE(reply && *reply);
}

// The copy refers to the same worker, and both handles go at the end of the block. The loop's
// receive then comes back empty, and the event it logs is the visible sign.
TEST_F(PatcherWorkerTest, DroppingTheLastHandleStopsTheTask) {
  {
    auto worker = make_worker();
    auto copy = worker;
    (void)copy;
  }
  ASSERT_TRUE(eventually([&] { return capture_.sink().contains("patcher worker stopped"); }));
}

// Destroying the task leaves the queue without a reader. The enqueue has to fail, leave no claim
// behind and wake those who wait for an idle worker, or they would wait for a command that never
// runs.
TEST_F(PatcherWorkerTest, AnEndedTaskGivesWorkerClosedAndLeavesTheWorkerIdle) {
  auto [worker, task] = PatcherWorker::create_unspawned(patcher_);
  { auto ended = std::move(task); }
  auto waiter = worker.shared()->idle.register_waiter();
  auto [command, rx] = check_command();
  auto accepted = worker.enqueue({WorkerOperationKind::CheckBackground, product(1)}, std::move(command));
  ASSERT_FALSE(accepted);
  expect_error(accepted.error(), ErrorCode::InternalError, "patcher worker closed");
  EXPECT_TRUE(is_idle(worker));
  EXPECT_TRUE(waiter.is_notified());
}

// Follows the entries under one key. Two handles give 2, releasing the first gives 1, a third
// handle makes it 2 again, and releasing the second leaves 1.
TEST_F(PatcherWorkerTest, RequestMapEntriesLiveWhileAHandleDoes) {
  auto worker = make_worker();
  // A missing key counts as zero, because the destructor of the last handle removes the key
  // together with its empty list.
  auto count = [&] {
    std::lock_guard lock(worker.shared()->requests_mutex);
    auto it = worker.shared()->requests.find({WorkerOperationKind::Patch, product(4)});
    return it == worker.shared()->requests.end() ? std::size_t{0} : it->second.size();
  };
  auto first = std::make_unique<RequestHandle>(worker.register_request(WorkerOperationKind::Patch, product(4)));
  auto second = std::make_unique<RequestHandle>(worker.register_request(WorkerOperationKind::Patch, product(4)));
  EXPECT_EQ(count(), 2u);
  EXPECT_TRUE(worker.is_busy()) << "a registered patch counts as busy while the worker is idle";
  // A copy of the token, since the handle that gave it is destroyed on the next line. Copies share
  // the cancelled state.
  auto first_token = first->token();
  first.reset();
  EXPECT_TRUE(first_token.is_cancelled()) << "release cancels the token";
  EXPECT_EQ(count(), 1u);
  EXPECT_FALSE(second->is_cancelled());
  auto third = worker.register_request(WorkerOperationKind::Patch, product(4));
  // One cancel reaches all the requests registered under the operation, here the second and the
  // third.
  EXPECT_TRUE(worker.cancel_request(WorkerOperationKind::Patch, product(4)));
  EXPECT_TRUE(second->is_cancelled() && third.is_cancelled());
  second.reset();
  // Cancelling leaves the entries in the map; they go when their handles do. The third handle
  // still lives, so one entry is left.
  EXPECT_EQ(count(), 1u);
  // Nothing is registered or running for product 5, so the cancel reports that it found nothing.
  EXPECT_FALSE(worker.cancel_request(WorkerOperationKind::Patch, product(5)));
}

// Nobody calls cancel_request here. The command holds the same lifecycle as the handle, so the
// token that the destructor cancels is the one the running patch listens to.
TEST_F(PatcherWorkerTest, ReleasingARunningRequestCancelsItsCommand) {
  auto worker = make_worker();
  auto request = std::make_unique<RequestHandle>(worker.register_request(WorkerOperationKind::Patch, product(1)));
  auto [command, rx] = patch_command(request->lifecycle());
  ASSERT_TRUE(run_unless_cancelled(*request, worker, std::move(command)));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  request.reset();
  auto reply = await(receive<PatchReply>(std::move(rx)));
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(errors::error_code_for(reply->error()), ErrorCode::Cancelled);
}

// Counts how far the preparation gets: 1 once it has started, 2 if it went on after the sleep.
// Both arguments are references and must outlive the returned coroutine.
asio::awaitable<errors::AgentResult<int>> paused_preparation(const RequestHandle& request, std::atomic<int>& steps) {
  co_return co_await prepare(request, [&steps](runtime::CancellationToken token) -> asio::awaitable<errors::AgentResult<int>> {
    ++steps;
    // An hour is far beyond the test's own limit, so only the token can end this sleep in time.
    co_await runtime::async::sleep_for(std::chrono::hours(1), token);
    // This error must not reach the caller: when the pause wins the race, prepare gives the paused
    // error in its place.
    if (token.is_cancelled()) co_return std::unexpected(errors::AgentError::message("preparation saw the pause"));
    ++steps;
    co_return 1;
  });
}

TEST_F(PatcherWorkerTest, APauseDuringPreparationDrainsItAndGivesThePausedError) {
  auto worker = make_worker();
  auto request = worker.register_request(WorkerOperationKind::Patch, product(1));
  std::atomic<int> steps{0};
  auto result = spawn(paused_preparation(request, steps));
  // The pause has to land while the preparation runs. If it came earlier, prepare would not start
  // it at all and the count would stay at 0.
  ASSERT_TRUE(eventually([&] { return steps.load() == 1; }));
  worker.cancel_request(WorkerOperationKind::Patch, product(1));
  ASSERT_EQ(result.wait_for(kLong), std::future_status::ready);
  auto value = result.get();
  ASSERT_FALSE(value);
  expect_error(value.error(), ErrorCode::Cancelled, "patcher request was paused");
  EXPECT_EQ(steps.load(), 1) << "the preparation did not go on after the pause";
  EXPECT_EQ(capture_.sink().find("cancelled request preparation").size(), 1u);
  EXPECT_EQ(patcher_->calls(), 0u);
  // An unpaused preparation passes its value and errors through.
  auto other = worker.register_request(WorkerOperationKind::Patch, product(2));
  auto ok = await(prepare(other, [](runtime::CancellationToken) -> asio::awaitable<errors::AgentResult<int>> { co_return 7; }));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

// The first wait runs out after 1 ms and succeeds. The second would last an hour, so its end
// within the limit comes from the pause.
TEST_F(PatcherWorkerTest, WaitWithDeadlineEndsEarlyOnAPause) {
  auto worker = make_worker();
  auto quiet = worker.register_request(WorkerOperationKind::Patch, product(1));
  EXPECT_TRUE(await(wait_with_deadline(std::chrono::milliseconds(1), quiet)));
  auto paused = worker.register_request(WorkerOperationKind::Patch, product(2));
  auto waiting = spawn(wait_with_deadline(std::chrono::hours(1), paused));
  worker.cancel_request(WorkerOperationKind::Patch, product(2));
  ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  expect_error(r.error(), ErrorCode::Cancelled, "patcher request was paused");
}

// The background check never gets a release. It can only end through its token, so its cancelled
// reply shows that the user check pushed it aside and then took its place.
TEST_F(PatcherWorkerTest, AUserCheckPreemptsABackgroundCheck) {
  auto worker = make_worker();
  auto [command, rx] = check_command(std::nullopt, "/background");
  ASSERT_TRUE(worker.enqueue({WorkerOperationKind::CheckBackground, product(9)}, std::move(command)));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  auto request = worker.register_request(WorkerOperationKind::CheckUserRequest, product(1));
  auto user = spawn(submit_user_check(worker, check_params("/user"), product(1), WorkerOperationOrigin::UserRequest, &request));
  auto background = await(receive<CheckReply>(std::move(rx)));
  ASSERT_TRUE(background && !*background);
  EXPECT_EQ(errors::error_code_for(background->error()), ErrorCode::Cancelled);
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 2; }));
  // Index 0 is the background check, so the user's check must be the call at index 1.
  EXPECT_EQ(patcher_->call(1)->kind, "check:/user");
  patcher_->release(1);
  ASSERT_EQ(user.wait_for(kLong), std::future_status::ready);
  auto reply = user.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->manifest_id, 0x1234u);
}

// As above, but the work in the way is a patch command with a registered request. The download's
// handle outlives the user check here, so its entry in the map must not keep that check from
// running.
TEST_F(PatcherWorkerTest, AUserCheckPreemptsABackgroundDownload) {
  auto worker = make_worker();
  auto download = worker.register_request(WorkerOperationKind::BackgroundDownload, product(9));
  auto sent = spawn(send_command(worker, patch_params("/background"), download));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  EXPECT_FALSE(worker.is_busy()) << "a background download alone is not busy for background callers";
  auto request = worker.register_request(WorkerOperationKind::CheckUserRequest, product(1));
  auto user = spawn(submit_user_check(worker, check_params("/user"), product(1), WorkerOperationOrigin::UserRequest, &request));
  ASSERT_EQ(sent.wait_for(kLong), std::future_status::ready);
  auto download_reply = sent.get();
  ASSERT_FALSE(download_reply);
  EXPECT_EQ(errors::error_code_for(download_reply.error()), ErrorCode::Cancelled);
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 2; }));
  patcher_->release(1);
  ASSERT_EQ(user.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(user.get());
}

// The patch stays blocked during both checks. A user check that waited for it would not return, so
// getting the busy error here proves that it gave up at once.
TEST_F(PatcherWorkerTest, AUserCheckWhileAPatchRunsIsRefusedAtOnce) {
  auto worker = make_worker();
  auto patch = worker.register_request(WorkerOperationKind::Patch, product(1));
  auto [command, rx] = patch_command(patch.lifecycle());
  ASSERT_TRUE(run_unless_cancelled(patch, worker, std::move(command)));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  auto request = worker.register_request(WorkerOperationKind::CheckUserRequest, product(1));
  auto reply = await(submit_user_check(worker, check_params(), product(1), WorkerOperationOrigin::UserRequest, &request));
  ASSERT_FALSE(reply);
  expect_error(reply.error(), ErrorCode::PatcherBusy, "patcher is busy");
  EXPECT_FALSE(patch.is_cancelled()) << "the player's own patch is never cancelled by a check";
  // A user check needs its request. Without one it is refused with an error of its own, even
  // though the worker is busy as well.
  auto missing = await(submit_user_check(worker, check_params(), product(1), WorkerOperationOrigin::UserRequest, nullptr));
  ASSERT_FALSE(missing);
  expect_error(missing.error(), ErrorCode::InternalError, "user check request lifecycle is missing");
  patcher_->release(0);
  EXPECT_TRUE(await(receive<PatchReply>(std::move(rx))).value());
}

// The download does not react to its token, which keeps the user check waiting. A pause of the
// user check must end that wait by itself, while the download is still running.
TEST_F(PatcherWorkerTest, AUserCheckPausedWhileWaitingSubmitsNothingFurther) {
  auto worker = make_worker();
  auto download = worker.register_request(WorkerOperationKind::BackgroundDownload, product(9));
  // A background download slow to hear its token: the user check keeps waiting.
  auto [command, rx] = patch_command(download.lifecycle(), "/stubborn");
  ASSERT_TRUE(worker.enqueue({WorkerOperationKind::BackgroundDownload, product(9)}, std::move(command)));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  auto request = worker.register_request(WorkerOperationKind::CheckUserRequest, product(1));
  auto user = spawn(submit_user_check(worker, check_params(), product(1), WorkerOperationOrigin::UserRequest, &request));
  // Gives the user check time to meet the busy worker, so the pause lands during its wait and not
  // before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  worker.cancel_request(WorkerOperationKind::CheckUserRequest, product(1));
  ASSERT_EQ(user.wait_for(kLong), std::future_status::ready);
  auto reply = user.get();
  ASSERT_FALSE(reply);
  expect_error(reply.error(), ErrorCode::Cancelled, "patcher request was paused");
  // This call ignores its token, so nothing but the release can end it.
  patcher_->release(0);
  (void)await(receive<PatchReply>(std::move(rx)));
  // Read after the download's reply, when the worker is free again. The one call is the download's
  // own, so the paused check did not slip in afterwards.
  EXPECT_EQ(patcher_->calls(), 1u);
}

// A background check passes no request. It is refused while a patch holds the worker, and a new
// attempt succeeds once the patch has finished.
TEST_F(PatcherWorkerTest, ABackgroundCheckMakesOneAttempt) {
  auto worker = make_worker();
  auto patch = worker.register_request(WorkerOperationKind::Patch, product(1));
  auto [command, rx] = patch_command(patch.lifecycle());
  ASSERT_TRUE(run_unless_cancelled(patch, worker, std::move(command)));
  // There is no need to wait for the patcher's call first: the accepted enqueue has already
  // claimed the worker.
  auto refused = await(submit_user_check(worker, check_params(), product(2), WorkerOperationOrigin::Background, nullptr));
  ASSERT_FALSE(refused);
  expect_error(refused.error(), ErrorCode::PatcherBusy, "patcher is busy");
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  patcher_->release(0);
  (void)await(receive<PatchReply>(std::move(rx)));
  // The patch's reply is in and the worker was cleared before it was sent, so this attempt cannot
  // meet a busy worker left over from the patch.
  auto accepted = spawn(submit_user_check(worker, check_params(), product(2), WorkerOperationOrigin::Background, nullptr));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 2; }));
  patcher_->release(1);
  ASSERT_EQ(accepted.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(accepted.get());
}

TEST_F(PatcherWorkerTest, WaitUntilIdleWaitsForARunningBackgroundDownload) {
  auto worker = make_worker();
  auto download = worker.register_request(WorkerOperationKind::BackgroundDownload, product(9));
  auto sent = spawn(send_command(worker, patch_params(), download));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  auto idle = spawn(wait_until_idle(worker));
  // A timeout is the wanted result here: the wait must not end while the download still blocks.
  // The release below then ends it.
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  patcher_->release(0);
  ASSERT_EQ(idle.wait_for(kLong), std::future_status::ready);
  ASSERT_EQ(sent.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  await(wait_until_idle(worker));  // idle: at once
}

// A background download's task: registers its request, sends the patch
// command and releases the request when the reply is in.
asio::awaitable<PatchReply> background_download(PatcherWorker worker, ProductId id) {
  // The worker is a by-value parameter, so this coroutine's frame keeps it alive until the
  // download is over.
  auto request = worker.register_request(WorkerOperationKind::BackgroundDownload, id);
  co_return co_await send_command(worker, patch_params("/background"), request);
}

// Goes through three cases in turn: an idle worker, a running user check that must be left alone,
// and background downloads that must be cancelled. The call indexes run on, with 0 for the user
// check and 1 for the download.
TEST_F(PatcherWorkerTest, PreemptAndWaitIgnoresAUserCheckAndStopsDownloads) {
  auto worker = make_worker();
  await(preempt_and_wait(worker));  // idle: at once
  auto request = worker.register_request(WorkerOperationKind::CheckUserRequest, product(1));
  auto user = spawn(submit_user_check(worker, check_params(), product(1), WorkerOperationOrigin::UserRequest, &request));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 1; }));
  await(preempt_and_wait(worker));  // a user check running: at once
  EXPECT_FALSE(request.is_cancelled());
  // The origin has to match the running check. A user check is running, so asking for background
  // checks leaves it untouched.
  worker.cancel_running_check(WorkerOperationOrigin::Background);
  EXPECT_FALSE(request.is_cancelled()) << "a user check is not a background check";
  patcher_->release(0);
  ASSERT_EQ(user.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(user.get());

  // A registered download whose handle lives on is still found, every time.
  auto registered = std::make_unique<RequestHandle>(worker.register_request(WorkerOperationKind::BackgroundDownload, product(8)));
  EXPECT_TRUE(worker.preempt_background());
  EXPECT_TRUE(worker.preempt_background()) << "the entry still exists while its handle does";
  EXPECT_TRUE(registered->is_cancelled());
  // Removes the entry, so the spawned download below is the only background request left.
  registered.reset();

  // A download task owns its request: preempt_and_wait returns once it ended.
  auto sent = spawn(background_download(worker, product(9)));
  ASSERT_TRUE(eventually([&] { return patcher_->calls() == 2; }));
  await(preempt_and_wait(worker));
  // The slot may be empty by now, and a default operation then takes its place in the comparison.
  EXPECT_NE(worker.current_operation().value_or(WorkerOperation{}).kind, WorkerOperationKind::BackgroundDownload);
  ASSERT_EQ(sent.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  // The coroutine's locals are destroyed before its future becomes ready, so the request has left
  // the map and nothing is there to preempt.
  EXPECT_FALSE(worker.preempt_background());
}

}  // namespace
}  // namespace duskline::patcher_worker
