#include "duskline/game_launcher/exit_watch.hpp"

#include <fcntl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "duskline/game_launcher/running_game.hpp"
#include "duskline/state/app_state.hpp"
#include "runtime/log.hpp"

namespace duskline::game_launcher {

namespace lg = runtime::log;

boost::asio::awaitable<void> watch_game_exit(std::shared_ptr<state::AppState> state, platform::process::Child game,
                                             runtime::Uuid product_id) {
  // Asio owns a copy of the pidfd, so the child keeps its own for reaping
  // and an abandoned wait closes each once.
  const int copy = ::fcntl(game.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    // Without a descriptor to wait on the flag stays; the state socket's
    // process scan clears it once the game is gone.
    lg::warn(kTarget, "cannot watch the game process", {lg::Field("product_id", product_id.to_string()),
                                                          lg::Field("error", runtime::IoError::last_os_error().to_string())});
    co_return;
  }
  {
    boost::asio::posix::stream_descriptor pidfd(co_await boost::asio::this_coro::executor, copy);
    boost::system::error_code ec;
    co_await pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) co_return;  // the agent is shutting down
    // Any other failure of the wait reads as the end of the game: the
    // outcome of the wait is not looked at.
  }
  (void)game.try_wait();
  lg::info("duskline::api::handlers", "game process exited", {lg::Field("product_id", product_id.to_string())});
  state->patch_state->update_in_place(product_id.bytes, [](patch_state::ProductState& s) {
    s.game_running = false;
    return true;
  });
  state->background.wake.notify_one();
}

}  // namespace duskline::game_launcher
