/*
 * Fetches manifests source by source and hands the collected set to one CPU task. For each source
 * the scheduler supplies a list of base URLs and a start index, and load_manifest is tried along
 * that ring until it succeeds, fails in a way that is not retryable, or runs out of URLs. The
 * first source that cannot be loaded ends the whole import, so the CPU task receives a manifest
 * for every source or does not run. The token comes from the downloader and serves the downloads
 * and the final task alike.
 */
#include "patcher/patch/release/manifest_importer/importer.hpp"

#include <chrono>

#include <fmt/format.h>

#include "patcher/patch/manifest/cpu_task.hpp"
#include "patcher/patch/manifest/body_digest.hpp"
#include "runtime/log.hpp"
#include "patcher/patch/manifest/content_layout.hpp"

namespace patcher::patch {
namespace lg = runtime::log;

namespace manifest_importer {

// Context layers are peeled off first, so a wrapped error is judged like the bare one. A download
// failure with status 404 gives false and ends the attempts for that source, while 429 or 503
// gives true. A download failure that carries no HTTP status counts as retryable.
bool is_retryable(const PatcherError& error) {
  const PatcherError& inner = error.without_context();
  if (inner.is<PatcherError::Http>()) return true;
  if (const auto* download = inner.get_if<PatcherError::Download>()) {
    if (const auto* status = std::get_if<download_failure::HttpStatus>(&download->error.value)) {
      return status->status == 429 || status->status >= 500;
    }
    return true;
  }
  return false;
}

std::string manifest_url(const std::string& base_url, std::uint64_t manifest_id) {
  return content_url(base_url, manifest_path(manifest_id));
}

}  // namespace manifest_importer

namespace {

std::optional<std::filesystem::path> cache_path_of(const ManifestImportSource& source) {
  // find_first_not_of gives npos for an empty string as well as for one made only of blanks. A
  // path with other characters is used untrimmed.
  if (!source.cache_path || source.cache_path->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return std::filesystem::path(*source.cache_path);
}

}  // namespace

PatcherResult<PatchManifestReader> import_sources(PatchManifestDownloader& downloader,
                                                  endpoint_groups::EndpointGroupScheduler& scheduler,
                                                  const std::vector<ManifestImportSource>& sources,
                                                  runtime::BlockingPool& pool) {
  lg::Span span(lg::Level::Info, manifest_importer::kTarget, "import_sources",
                {lg::field("source_count", sources.size())});
  const runtime::CancellationToken& token = downloader.token();
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  std::vector<ImportedManifest> collected;
  collected.reserve(sources.size());
  for (const ManifestImportSource& source : sources) {
    if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    auto selection = scheduler.select_next_endpoint(source.endpoint_group_id);
    if (!selection) return std::unexpected(std::move(selection.error()));
    const std::size_t n = selection->base_urls.size();
    const auto cache_path = cache_path_of(source);
    std::optional<PatcherError> last_error;
    bool done = false;
    for (std::size_t k = 1; k <= n && !done; ++k) {
      // k starts at 1 because it is also the logged attempt number, hence the - 1. With n = 3 and
      // start_index = 2 the URLs are tried in the order 2, 0, 1.
      const std::string& base = selection->base_urls[(selection->start_index + k - 1) % n];
      const std::string url = manifest_importer::manifest_url(base, source.manifest_id);
      std::vector<lg::Field> fields = {lg::field("endpoint_group_id", source.endpoint_group_id),
                                       lg::field("endpoint_base_url", base),
                                       lg::field("url", url),
                                       lg::field("manifest_id", fmt::format("{:016X}", source.manifest_id)),
                                       lg::field("attempt", k),
                                       lg::field("endpoint_count", n),
                                       lg::field("selection_generation", selection->selection_generation)};
      const auto start = std::chrono::steady_clock::now();
      lg::info(manifest_importer::kTarget, "Starting manifest download attempt", fields);
      auto reader = downloader.load_manifest(url, token, source.manifest_id, cache_path);
      // The same field list serves the success and the failure line, so the elapsed time is
      // appended once for both.
      fields.push_back(lg::field(
          "elapsed_ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
      if (reader) {
        lg::info(manifest_importer::kTarget, "Finished manifest download attempt", fields);
        collected.push_back({std::move(*reader), source.endpoint_group_id});
        done = true;
        break;
      }
      // Must be worked out, and the error text logged, before the error is moved into last_error.
      const bool retryable = manifest_importer::is_retryable(reader.error());
      fields.push_back(lg::field("retryable", retryable));
      fields.push_back(lg::field("error", reader.error().to_string()));
      lg::warn(manifest_importer::kTarget, "Manifest download attempt failed", fields);
      last_error = std::move(reader.error());
      if (!retryable) break;
    }
    if (!done) {
      lg::warn(manifest_importer::kTarget, "Manifest download exhausted endpoint selection",
               {lg::field("endpoint_group_id", source.endpoint_group_id),
                lg::field("manifest_id", fmt::format("{:016X}", source.manifest_id)), lg::field("endpoint_count", n)});
      // Each failed attempt sets last_error, so this is reached only when the scheduler returned
      // no base URLs and the loop never ran.
      if (!last_error) return std::unexpected(PatcherError::invalid_state("manifest download failed without error detail"));
      return std::unexpected(std::move(*last_error));
    }
  }
  // The manifests are in the order of sources. With no sources the task still runs, on an empty
  // list.
  return ManifestCpuTask::RunSync(pool, std::move(collected), token);
}

}  // namespace patcher::patch
