#pragma once
// The install's marker lock for an operation that changes the marker: the
// one lock per install root (keyed by the root's comparison form) that the
// install route and the patch bookkeeping take too. The holder reloads the
// marker inside it and changes only its own fields, so concurrent writers
// never drop each other's changes.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "duskline/state/app_state.hpp"
#include "duskline/state/installs_file.hpp"
#include "runtime/async/async_mutex.hpp"

namespace duskline::operations {

inline boost::asio::awaitable<runtime::async::AsyncMutex::Guard> lock_marker(state::AppState& state, std::string_view install_root) {
  auto lock = state.marker_locks.for_root(state::install_root_key(platform::paths::native_flavour(), state::clean_install_root(install_root)));
  co_return co_await lock->lock();
}

}  // namespace duskline::operations
