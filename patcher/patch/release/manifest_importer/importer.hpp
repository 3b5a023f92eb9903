#pragma once
// import_sources: fetches the manifest of every source, one after the other,
// over the endpoints of its group (each tried at most once, from the
// scheduler's start index on, no delay between attempts), then merges them
// into one reader whose id is the body digest of the merged manifest.
// Blocks the calling thread, like the downloader it drives.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patcher/patch/endpoint_groups/scheduler.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/release/manifest_downloader/downloader.hpp"

namespace patcher::patch {

struct ManifestImportSource {
  std::optional<std::string> cache_path;  // empty or blank: none
  std::uint64_t manifest_id = 0;
  std::uint16_t endpoint_group_id = 0;
};

namespace manifest_importer {
inline constexpr const char* kTarget = "patcher::patch::manifest_importer";
// Whether another endpoint may give a better answer.
bool is_retryable(const PatcherError& error);
std::string manifest_url(const std::string& base_url, std::uint64_t manifest_id);
}  // namespace manifest_importer

PatcherResult<PatchManifestReader> import_sources(PatchManifestDownloader& downloader,
                                                  endpoint_groups::EndpointGroupScheduler& scheduler,
                                                  const std::vector<ManifestImportSource>& sources,
                                                  runtime::BlockingPool& pool);

}  // namespace patcher::patch
