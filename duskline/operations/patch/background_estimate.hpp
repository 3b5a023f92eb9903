#pragma once
// estimate: how many bytes a product's background modules still need. A
// background module is pending when the background record does not say its
// current manifest has been downloaded completely; for each pending module
// the new release manifest is fetched and every chunk the previously
// downloaded manifest (from the local manifest cache) does not already hold
// is counted once. Each module's pair is kept in the agent's estimate cache,
// keyed by the module, its current manifest id and the id it was last
// downloaded at, so an unchanged product costs no download on the next call.
//
// Never an error: a failure logs WARN "estimating the background download
// failed: <chain>" (target duskline::operations::patch::background_estimate)
// and gives none, as does a product with nothing pending (none, not zero).
// Entries stored for earlier modules of a failed call stay cached.

#include <cstdint>
#include <optional>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/registry_client/resolve_types.hpp"
#include "duskline/state/app_state.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::operations::patch::background_estimate {

inline constexpr std::string_view kTarget = "duskline::operations::patch::background_estimate";

struct BackgroundEstimate {
  std::uint64_t compressed_bytes = 0;
  std::uint64_t uncompressed_bytes = 0;
  bool operator==(const BackgroundEstimate&) const = default;
};

// The manifest URL of a base URL: trailing "/" removed, then
// "/manifests/<16 upper-case hex digits>.manifest".
std::string manifest_url(std::string_view base_url, std::uint64_t manifest_id);

// `resolution.background_modules` as module selection filled it. The
// downloads run on `pool` under `token` (a cancelled token ends the call as
// a failure).
boost::asio::awaitable<std::optional<BackgroundEstimate>> estimate(state::AppState& state, runtime::BlockingPool& pool,
                                                                   const registry_client::ResolveResponse& resolution,
                                                                   runtime::CancellationToken token);

}  // namespace duskline::operations::patch::background_estimate
