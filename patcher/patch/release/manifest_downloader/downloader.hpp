#pragma once
// PatchManifestDownloader: a release manifest URL, the expected manifest id
// (0: none) and an optional cache file to a loaded reader. A usable cache
// file wins; otherwise one GET, decode and verify on the blocking pool, then
// the fetched bytes replace the cache file.
//
// Hardening: a download never reserves more than 64 MiB up front whatever the
// server announces, memory exhaustion is an error value, the size limit (on
// by default) bounds the announced length and the decompressed body, and the
// cache file is replaced through a flushed temporary sibling and a rename, so
// a failed write never leaves the previous cache file deleted.
//
// The calls block the calling thread; callers on the asynchronous runtime
// run them through run_blocking.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "patcher-download/http/range_client.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/events/telemetry_collector.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch {

namespace manifest_downloader {
inline constexpr const char* kTarget = "patcher::patch::manifest_downloader";
inline constexpr std::uint64_t kDefaultSizeLimit = 256ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxUpfrontReserve = 64ULL * 1024 * 1024;
}  // namespace manifest_downloader

struct ManifestDownloaderSettings {
  std::optional<std::vector<std::uint8_t>> public_key;
  double initial_retry_delay_secs = 0.5;
  double max_retry_delay_secs = 3.0;
  std::int32_t retry_count = 3;
  std::uint64_t size_limit = manifest_downloader::kDefaultSizeLimit;  // 0: none
  // A request whose body is cut off (a partial transfer, a time-out, a reset)
  // is sent again on the same terms as a 5xx answer: at most `max_retries`
  // times, each after a random wait below min(max_interval, min_interval·2^n).
  std::chrono::milliseconds transport_retry_min_interval{1000};
  std::chrono::milliseconds transport_retry_max_interval{30000};
  std::uint32_t transport_max_retries = 3;
  // Where the manifest cache is written; outlives the downloader.
  platform::FileSystem* file_system = &platform::posix_file_system();
};

class PatchManifestDownloader {
 public:
  PatchManifestDownloader(ManifestDownloaderSettings settings,
                          std::shared_ptr<const patcher_download::HttpRangeClient> client,
                          std::shared_ptr<const events::EventEmitter> emitter, runtime::BlockingPool& pool,
                          runtime::CancellationToken token);

  PatcherResult<PatchManifestReader> Download(const std::string& url, std::uint64_t release_id,
                                              const std::optional<std::filesystem::path>& cache_path);
  PatcherResult<PatchManifestReader> load_manifest(const std::string& url, const runtime::CancellationToken& token,
                                                   std::uint64_t release_id,
                                                   const std::optional<std::filesystem::path>& cache_path);
  PatcherResult<PatchManifestReader> DownloadManifest(const std::string& url, const runtime::CancellationToken& token,
                                                      std::uint64_t release_id,
                                                      const std::optional<std::filesystem::path>& cache_path);
  PatcherResult<PatchManifestReader> Decode(ManifestBytes bytes, const runtime::CancellationToken& token);

  struct Rejected {};
  using CacheRead = std::variant<PatchManifestReader, Rejected>;
  PatcherResult<CacheRead> read_cached_manifest(const std::filesystem::path& path,
                                                const runtime::CancellationToken& token, std::uint64_t release_filter);
  PatcherResult<PatchManifestReader> load_cached_manifest(const std::filesystem::path& path);

  // The running operation's collector, told of each manifest request.
  void set_telemetry_collector(std::shared_ptr<events::PatchTelemetryCollector> collector) {
    telemetry_ = std::move(collector);
  }

  const runtime::CancellationToken& token() const { return token_; }
  std::uint64_t requests_made() const { return next_request_id_.load() - 1; }

 private:
  PatcherResult<PatchManifestReader> fetch(const std::string& url, const runtime::CancellationToken& token,
                                           std::uint64_t release_id,
                                           const std::optional<std::filesystem::path>& cache_path);
  // One request and its body. `transport` tells a failure of the transfer
  // itself (worth sending again) from an answer that is wrong.
  PatcherResult<std::shared_ptr<std::vector<std::uint8_t>>> fetch_once(const std::string& url,
                                                                       const runtime::CancellationToken& token,
                                                                       bool& transport);

  ManifestDownloaderSettings settings_;
  std::shared_ptr<const patcher_download::HttpRangeClient> client_;
  std::shared_ptr<const events::EventEmitter> emitter_;
  runtime::BlockingPool& pool_;
  runtime::CancellationToken token_;
  std::atomic<std::uint64_t> next_request_id_{1};
  std::shared_ptr<events::PatchTelemetryCollector> telemetry_;
};

// Writes `bytes` to `path` (its folders made first) through a flushed
// temporary sibling and a rename: a reader sees the old file or the new one.
PatcherResult<void> replace_file_atomically(platform::FileSystem& files, const std::filesystem::path& path,
                                           const std::vector<std::uint8_t>& bytes);

}  // namespace patcher::patch
