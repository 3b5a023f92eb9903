#include "patcher/patch/database/row_batch.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "patcher/patch/database/sqlite_session.hpp"
#include "runtime/async/task.hpp"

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
        if (auto undone = statement(c, "ROLLBACK TO file_row"); !undone) return undone;
      }
      if (auto released = statement(c, "RELEASE file_row"); !released) return released;
      results.push_back(std::move(written));
    }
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
                                                                      runtime::log::Context ctx) {
  auto done = std::make_shared<Done>();
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(Pending{std::move(write), done});
    start = !std::exchange(state_->writing, true);
  }
  if (start) {
    runtime::async::co_spawn(co_await boost::asio::this_coro::executor, write_all(state_, pool, std::move(ctx)),
                             boost::asio::detached);
  }
  co_return co_await Done::wait(done);
}

boost::asio::awaitable<void> RowBatch::write_all(std::shared_ptr<State> state, SqlitePool& pool,
                                                 runtime::log::Context ctx) {
  for (;;) {
    std::vector<Pending> taken;
    {
      std::lock_guard lock(state->mutex);
      if (state->pending.empty()) {
        state->writing = false;
        co_return;
      }
      taken.swap(state->pending);
    }
    std::vector<Write> writes;
    std::vector<std::shared_ptr<Done>> dones;
    writes.reserve(taken.size());
    dones.reserve(taken.size());
    for (auto& p : taken) {
      writes.push_back(std::move(p.write));
      dones.push_back(std::move(p.done));
    }
    // A named closure: some compilers destroy closure temporaries inside a
    // co_await expression twice.
    auto body = [writes = std::move(writes)](Connection& c, const runtime::CancellationToken& token) mutable {
      return write_together(c, token, writes);
    };
    auto outcome = co_await sqlite_pool::run(pool, runtime::CancellationToken{}, std::move(body), ctx);
    {
      std::lock_guard lock(state->mutex);
      if (outcome) ++state->transactions;
      state->writes += dones.size();
    }
    for (std::size_t i = 0; i < dones.size(); ++i) {
      if (outcome) {
        dones[i]->set(std::move((*outcome)[i]));
      } else {
        dones[i]->set(std::unexpected(outcome.error().clone()));
      }
    }
  }
}

std::uint64_t RowBatch::transaction_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->transactions;
}

std::uint64_t RowBatch::write_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

}  // namespace patcher::patch::database
