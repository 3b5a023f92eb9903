#pragma once
// The background record store: where each product's background record and
// cached module manifests live below the data root, loading and saving the
// record, and the reading of manifest ids written as hexadecimal text.
//
// load and save take no lock: whoever loads, changes and saves a record holds
// the agent's background record lock across all three.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/background_download/record.hpp"
#include "duskline/errors/agent_error.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::background_download::store {

// <root>/Metadata/<product_slug>/<product_slug>.background.json.
errors::AgentResult<std::filesystem::path> record_path(const std::filesystem::path& root, std::string_view product_slug);
// <root>/Metadata/<product_slug>/Manifests.
errors::AgentResult<std::filesystem::path> manifests_dir(const std::filesystem::path& root, std::string_view product_slug);
// <manifests dir>/<product_slug>.<module_slug>.manifest.
errors::AgentResult<std::filesystem::path> cached_manifest_path(const std::filesystem::path& root,
                                                               std::string_view product_slug,
                                                               std::string_view module_slug);
// The builders above refuse a slug that is not one plain name
// (config/path_names.hpp) with invalid_request.

// "the base manifest cache <path> is missing" (no code): a foreground
// module's cached manifest that a background patch needs is not there.
errors::AgentError base_manifest_cache_missing(const std::filesystem::path& cached_manifest);

// A manifest id's value: white space around it ignored, an optional "0x"
// (lower-case x), an optional "+", then hexadecimal digits of either case
// whose value fits in 64 bits (leading zeros do not count). Anything else
// gives nothing.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

// No record when the file does not exist. Errors: "reading background record
// <path>" over the I/O error, "parsing background record <path>" over the
// reader's.
errors::AgentResult<std::optional<BackgroundRecord>> load_file(platform::FileSystem& fs,
                                                              const std::filesystem::path& path);
// Creates the folders above the file ("creating <folder>"), writes the text
// ("serializing background record") and replaces the file in one step
// ("writing background record <path>"); on failure the old file stays.
errors::AgentResult<void> save_file(platform::FileSystem& fs, const std::filesystem::path& path,
                                    const BackgroundRecord& record);

// The two on the blocking pool, over the real file system.
boost::asio::awaitable<errors::AgentResult<std::optional<BackgroundRecord>>> load(runtime::BlockingPool& pool,
                                                                                 std::filesystem::path path);
boost::asio::awaitable<errors::AgentResult<void>> save(runtime::BlockingPool& pool, std::filesystem::path path,
                                                       BackgroundRecord record);

}  // namespace duskline::background_download::store
