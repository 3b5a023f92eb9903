#pragma once
// One background session: one attempt to bring one product's background
// modules up to date. It gets in only while no launch of the product is
// being prepared and the patcher worker is free (checked together with its
// registration, under the launch holds' lock), has the background patch
// prepared, runs it on the worker as a preemptible BackgroundDownload
// command, records the pass in the product's background record and, when
// the game did not run at its start, marks the downloaded manifests
// complete. Foreground work and the player's pause cancel the registration;
// the session then yields quietly, to be tried again by a later pass.
//
// Never fails: every failure ends in the failure handler (failure.hpp).

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/background_download/environment.hpp"

namespace duskline::background_download {

// True only when the session completed a download and recorded it.
boost::asio::awaitable<bool> run_session(std::shared_ptr<state::AppState> state, Environment& environment,
                                         runtime::Uuid product_id);

}  // namespace duskline::background_download
