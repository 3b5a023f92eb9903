#pragma once
// prepare_launch: what happens between the launch route's checks and the
// game's start. It takes a launch hold (no new background session for the
// product while it lasts), preempts background downloads and waits until the
// worker runs none, then runs the mount gate (mount_gate.hpp) over the
// product's background record and cached manifests, on the blocking pool,
// holding the background record lock while it reads, removes and saves.
// Never fails: whatever goes wrong in the gate is logged (WARN "background
// mount gate failed: ...") and the launch goes on with the hold.
//
// A record that cannot be read gates every background module's paks (WARN
// "background record unreadable; gating every background container: ...")
// and is rewritten with the paks that remain; that rewrite happens under the
// lock and only while the record is still unreadable, so a record a patch
// saved meanwhile is kept.

#include <memory>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/state/launch_hold.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/uuid.hpp"

namespace duskline::game_launcher {

boost::asio::awaitable<state::LaunchHold> prepare_launch(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                                         platform::FileSystem& fs, runtime::Uuid product_id);

// The gate alone (after the hold and the preemption): the number of paks
// removed, or the error that ended it.
boost::asio::awaitable<errors::AgentResult<std::size_t>> run_mount_gate(std::shared_ptr<state::AppState> state,
                                                                        runtime::BlockingPool& pool, platform::FileSystem& fs,
                                                                        runtime::Uuid product_id);

}  // namespace duskline::game_launcher
