#pragma once
// POST /v1/check {"product_id"}: the player's update check. It runs a check
// of the install against the current release on the patcher worker (ahead
// of background work), records the outcome in the product's state
// (up_to_date, or out_of_date with the download estimate or the error) and
// answers {"manifest_id","has_plan","has_repair",
// "download_estimate_compressed_bytes","download_estimate_uncompressed_bytes"}.
// Refused with patcher_busy while the game runs or while another operation
// of the product is active (its state untouched). A pause during the check
// leaves the product paused and its outcome unrecorded.

#include "duskline/api/handlers/spawn_patch_request.hpp"
#include "duskline/api/route_table.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> check(RouteCall call, const PatchStarter& starter);

}  // namespace duskline::api::handlers
