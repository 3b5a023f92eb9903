#pragma once
// RowBatch: row writes (file rows, a range's chunk rows replaced, a file's
// rows removed) that arrive while earlier ones are being written share the
// next transaction, instead of each paying its own commit (its journal
// written and cut back, its pages written again).
//
// Each write is still atomic on its own and its caller learns its own
// outcome: it runs inside a savepoint of the shared transaction, and a write
// that fails is rolled back to its savepoint without touching the others (a
// lone write runs outside any transaction, so a write of several statements
// opens its own when it finds none). A caller's row is committed before its
// await returns, as with a write of its own; a failed commit fails every
// write of that transaction (none of them is in the file). Nothing waits for
// company: a write that finds none running starts a transaction at once, so
// a lone write costs what it did.
//
// The writer is one statement of the pool's queue: on the database's thread
// it writes what is pending, then what arrived meanwhile, and so on, and
// tells each caller from there, so a write that finds the writer busy costs
// no trip through the runtime of its own. It gives the connection up for
// other queued statements after each transaction that finds some waiting,
// queueing itself again behind them.
//
// Thread-safety: submit() may be called from any coroutine; the batch keeps
// its state alive while a writer it started is queued or running.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/sqlite_pool.hpp"
#include "runtime/async/completion.hpp"

namespace patcher::patch::database {

class RowBatch {
 public:
  // One write: runs on the database's connection inside the transaction.
  using Write = std::move_only_function<PatcherResult<std::uint64_t>(Connection&, const runtime::CancellationToken&)>;

  // What follows a write that succeeded: run on the database's thread once
  // the write is committed, it may give another write, which goes in the
  // next transaction; the caller then learns that one's outcome. It lets a
  // step that must come between two writes (and is itself a few blocking
  // calls) run there instead of costing its caller two more round trips.
  using Then = std::move_only_function<std::optional<Write>()>;

  // Runs `write` in the next transaction of the batch on `pool`, which must
  // outlive every write submitted.
  boost::asio::awaitable<PatcherResult<std::uint64_t>> submit(SqlitePool& pool, Write write, runtime::log::Context ctx,
                                                              Then then = {});

  // The transactions committed and the writes they held (for tests and benchmarks).
  std::uint64_t transaction_count() const;
  std::uint64_t write_count() const;

 private:
  using Done = runtime::async::Completion<PatcherResult<std::uint64_t>>;
  struct Pending {
    Write write;
    std::shared_ptr<Done> done;
    Then then;
  };
  struct State {
    mutable std::mutex mutex;
    std::vector<Pending> pending;
    bool writing = false;
    std::uint64_t transactions = 0;
    std::uint64_t writes = 0;
  };

  static void start_writer(std::shared_ptr<State> state, std::shared_ptr<detail::PoolCore> core,
                           runtime::log::Context ctx);
  static void write_pending(const std::shared_ptr<State>& state, const std::shared_ptr<detail::PoolCore>& core,
                            const detail::StatementSeat& seat, const runtime::log::Context& ctx);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace patcher::patch::database
