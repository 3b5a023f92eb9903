#pragma once
// Clearing an installed product's cache folders (POST
// /v1/products/{product_id}/clear_cache): the install root's Cache, then
// the game's Saved/Cache folders ("Orvalinde" first, then "DED_Uvodud")
// under the local application-data folder for a Live product (skipped
// when that folder is unknown) or under the install root for a Development
// one; Test and Editor products have only the root's Cache. Refused while
// the game runs. Folders removed stay removed when a later step fails.
//
// The removal never descends through a symbolic link: a link inside a
// cache folder (or a cache folder that is itself a link) is removed as a
// link and what it leads to is left alone.
//
// Failures: patcher_busy "cannot clear cache while the game is running";
// product_not_installed "install metadata missing for product <id>" or the
// install lookup's own error; "removing cache directory <path>" over the
// file system's error ("background task failed" when the removal did not
// run); the product detail ("fetching product detail for cache
// maintenance" over the registry's error), asked for after the root's
// Cache is gone.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/operation_context.hpp"
#include "duskline/registry_client/product_profile.hpp"

namespace duskline::operations::maintenance {

// The game's Saved/Cache folders for a profile, in removal order.
std::vector<std::filesystem::path> cache_directories(const std::filesystem::path& install_root, registry_client::ProductProfile profile,
                                                     const std::optional<std::filesystem::path>& local_app_data);

// Removes `directory` and everything below it without following links; a
// missing folder is success. Blocks.
errors::AgentResult<void> remove_cache_directory_blocking(platform::FileSystem& fs, const std::filesystem::path& directory);

// `running` answers whether the product's game runs.
using GameRunning = std::function<boost::asio::awaitable<bool>(runtime::Uuid)>;

boost::asio::awaitable<errors::AgentResult<void>> clear_cache(OperationContext context, runtime::Uuid product_id,
                                                              GameRunning running);

}  // namespace duskline::operations::maintenance
