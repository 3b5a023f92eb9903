/*
 * Gathers row writes of concurrent callers into shared transactions. submit appends to a pending
 * list and, if no writer is active, queues one in the pool like any other statement. The writer
 * takes everything pending, runs it as one batch, completes each caller's Done and repeats until
 * nothing is pending or other statements want the connection. The pending list, the writing flag
 * and the counters are shared under the state's mutex; writing stays true from the submit that
 * starts a writer until one finds the list empty or fails it.
 */
#include "patcher/patch/database/row_batch.hpp"

#include "patcher/patch/database/sqlite_session.hpp"
#include "patcher/patch/database/sqlite_task.hpp"

namespace patcher::patch::database {

namespace {

using Results = std::vector<PatcherResult<std::uint64_t>>;

PatcherResult<void> statement(Connection& c, const char* sql) {
  if (auto r = c.execute_batch(sql); !r) return std::unexpected(PatcherError::Sqlite{std::move(r.error())});
  return {};
}

// The writes in one transaction, each in a savepoint of its own. A failure
// of the transaction itself (its start, a savepoint, the commit) is the
// error of all of them.
PatcherResult<Results> write_together(Connection& c, const runtime::CancellationToken& token,
                                      std::vector<RowBatch::Write>& writes) {
  Results results;
  results.reserve(writes.size());
  // A lone write gets neither a transaction nor a savepoint from here, so a Write must work both
  // on its own and inside an open transaction. Its failure is stored as its result, not returned
  // as a failure of the batch.
  if (writes.size() == 1) {
    results.push_back(writes.front()(c, token));
    return results;
  }
  if (auto begun = transaction_control(c, TransactionControl::Begin); !begun) return std::unexpected(std::move(begun.error()));
  auto body = [&]() -> PatcherResult<void> {
    for (auto& write : writes) {
      if (auto saved = statement(c, "SAVEPOINT file_row"); !saved) return saved;
      auto written = write(c, token);
      if (!written) {
        // ROLLBACK TO undoes the write but keeps the savepoint open, so the RELEASE below is
        // needed after a failure as well. If the second of three writes fails, the first and third
        // still commit and the results read success, error, success.
        if (auto undone = statement(c, "ROLLBACK TO file_row"); !undone) return undone;
      }
      if (auto released = statement(c, "RELEASE file_row"); !released) return released;
      results.push_back(std::move(written));
    }
    // Results count only once this succeeds: a failed commit discards them and becomes the error
    // of every write.
    return transaction_control(c, TransactionControl::Commit);
  };
  if (auto done = body(); !done) {
    (void)transaction_control(c, TransactionControl::Rollback);
    return std::unexpected(std::move(done.error()));
  }
  return results;
}

}  // namespace

boost::asio::awaitable<PatcherResult<std::uint64_t>> RowBatch::submit(SqlitePool& pool, Write write,
                                                                      runtime::log::Context ctx, Then then) {
  auto done = std::make_shared<Done>();
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(Pending{std::move(write), done, std::move(then)});
    // exchange gives back the old flag, so only the submit that finds it false starts a writer;
    // later ones just leave their write for it.
    start = !std::exchange(state_->writing, true);
  }
  if (start) start_writer(state_, pool.core(), std::move(ctx));
  co_return co_await Done::wait(done);
}

namespace {

// Tells every pending write `error` and lets the next submit start a writer.
template <class State>
void fail_pending(State& state, const PatcherError& error) {
  decltype(state.pending) taken;
  {
    std::lock_guard lock(state.mutex);
    taken.swap(state.pending);
    state.writing = false;
    state.writes += taken.size();
  }
  // The callers are told after the mutex is released, so nothing they set off can run into it
  // while it is held.
  for (auto& p : taken) p.done->set(std::unexpected(error.clone()));
}

}  // namespace

void RowBatch::start_writer(std::shared_ptr<State> state, std::shared_ptr<detail::PoolCore> core,
                            runtime::log::Context ctx) {
  // A writer dropped before it ran (the pool aborts what is queued when its
  // blocking pool shuts down) fails what is pending, as the write's own
  // statement would have.
  struct Turn {
    explicit Turn(std::shared_ptr<State> s) : state(std::move(s)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (!ran) fail_pending(*state, PatcherError::invalid_state("SQLite worker failed: task was cancelled"));
    }
    std::shared_ptr<State> state;
    bool ran = false;
  };
  // Shared with the queue entry, through which the session, or the reason there is none, reaches
  // write_pending.
  auto seat = std::make_shared<detail::StatementSeat>();
  auto turn = std::make_shared<Turn>(std::move(state));
  auto task = std::make_shared<runtime::detail::TaskState<void>>(
      std::move_only_function<void()>([turn, core, seat, ctx = std::move(ctx)] {
        // Set before any work: from here write_pending answers for the pending writes. Otherwise
        // the destructor would fail writes that a following turn is meant to carry out.
        turn->ran = true;
        runtime::log::ContextGuard guard(ctx);
        write_pending(turn->state, core, *seat, ctx);
      }));
  detail::enqueue(core, detail::QueuedStatement{std::move(task), std::move(seat)});
}

void RowBatch::write_pending(const std::shared_ptr<State>& state, const std::shared_ptr<detail::PoolCore>& core,
                             const detail::StatementSeat& seat, const runtime::log::Context& ctx) {
  if (seat.session == nullptr) {
    fail_pending(*state, seat.unavailable != nullptr ? seat.unavailable->clone()
                                                     : PatcherError::invalid_state("SQLite connection is unavailable"));
    return;
  }
  // Gives the connection to the statements queued behind this turn; the
  // writes still pending go on in a turn queued after them.
  auto next_turn = [&] {
    {
      std::lock_guard lock(state->mutex);
      if (state->pending.empty()) {
        state->writing = false;
        return;
      }
    }
    // writing is still true here, so a submit in the meantime adds its write to the list without
    // starting a second writer.
    start_writer(state, core, ctx);
  };
  for (;;) {
    std::vector<Pending> taken;
    {
      std::lock_guard lock(state->mutex);
      // The list is tested and the flag cleared under one lock, the same that submit holds to
      // append. A write therefore either is seen here or finds writing false and starts a new
      // writer.
      if (state->pending.empty()) {
        state->writing = false;
        return;
      }
      taken.swap(state->pending);
    }
    std::vector<Write> writes;
    writes.reserve(taken.size());
    // Only the write moves out; done and then stay in taken at the same index, which is how
    // results are matched to callers below.
    for (auto& p : taken) writes.push_back(std::move(p.write));
    auto body = [&writes](Connection& c, const runtime::CancellationToken& token) {
      return write_together(c, token, writes);
    };
    PatcherResult<Results> outcome = Results{};
    bool panicked = false;
    {
      auto span = span_context(ctx, kPoolTarget, "run");
      runtime::log::ContextGuard guard(span_context(span, kTaskTarget, "run"));
      try {
        // The token is a fresh one that no caller holds, so one caller giving up cannot cancel the
        // writes of the others.
        outcome = execute(*seat.session, runtime::CancellationToken{}, ExecuteOptions{}, body);
      } catch (const std::exception& e) {
        // The session stays poisoned: its release cleans it up.
        outcome = std::unexpected(PatcherError::invalid_state(std::string("SQLite worker failed: task panicked: ") + e.what()));
        panicked = true;
      } catch (...) {
        outcome = std::unexpected(PatcherError::invalid_state("SQLite worker failed: task panicked"));
        panicked = true;
      }
    }
    {
      std::lock_guard lock(state->mutex);
      // Failed writes are counted in writes too: a batch of three with one refused adds 1 to
      // transactions and 3 to writes. A batch that fails as a whole adds only to writes.
      if (outcome) ++state->transactions;
      state->writes += taken.size();
    }
    std::vector<Pending> follow;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (!outcome) {
        taken[i].done->set(std::unexpected(outcome.error().clone()));
        continue;
      }
      auto& result = (*outcome)[i];
      std::optional<Write> next;
      // Runs only after a successful write whose batch is already committed, and outside the
      // mutex. An exception from it becomes the caller's result, but the committed row stays.
      if (result && taken[i].then) {
        try {
          next = taken[i].then();
        } catch (const std::exception& e) {
          result = std::unexpected(PatcherError::invalid_state(std::string("SQLite worker failed: task panicked: ") + e.what()));
        } catch (...) {
          result = std::unexpected(PatcherError::invalid_state("SQLite worker failed: task panicked"));
        }
      }
      if (next) {
        // The follow-up inherits done, so the caller goes on waiting until the second write is
        // finished. Its own then is empty, which limits the chain to one follow-up.
        follow.push_back(Pending{std::move(*next), std::move(taken[i].done), {}});
      } else {
        taken[i].done->set(std::move(result));
      }
    }
    if (!follow.empty()) {
      // Ahead of the writes that arrived meanwhile: their callers wait the least.
      std::lock_guard lock(state->mutex);
      state->pending.insert(state->pending.begin(), std::make_move_iterator(follow.begin()),
                            std::make_move_iterator(follow.end()));
    }
    // After an exception the turn must end even if nobody is waiting, so that the poisoned session
    // is released before more writes run.
    bool others_wait = panicked;
    if (!others_wait) {
      std::lock_guard lock(core->mutex);
      others_wait = !core->queued.empty();
    }
    // With no statement queued the loop keeps the connection and takes the next batch directly;
    // otherwise the remaining writes line up behind those statements.
    if (others_wait) {
      next_turn();
      return;
    }
  }
}

// The writer updates the counters on the database's thread, so reading them needs the lock as
// well.
std::uint64_t RowBatch::transaction_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->transactions;
}

std::uint64_t RowBatch::write_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

}  // namespace patcher::patch::database
