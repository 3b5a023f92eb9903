#pragma once
// The runtime-dependency service of one patch request, and the work on one
// product's dependencies: which are still pending, and how one is installed.
//
// collect_pending_dependencies goes through the product detail's list in
// order: an externally managed dependency (no version, URL or hash, no
// arguments, exit codes or elevation) is skipped; one the settings file
// records as installed (phase Succeeded, the same non-empty hash and the same
// non-empty version, both trimmed, the hash in any case) is skipped; the
// others become PendingDependency values, with the installer path below the
// product's workspace, whether an intact copy is already there, and the size
// a HEAD request announces.
//
// ensure_pending_dependency installs one: the cached installer or a download
// (GET without a registry token; broken bodies tried again after 200, 400
// and 800 ms; the SHA-256 checked before anything reaches the disk; stored
// through a temporary file), then the installer run (the digest checked once
// more through the descriptor that is started), then the settings entry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/patch_state/manager.hpp"
#include "duskline/registry_client/product_detail.hpp"
#include "duskline/registry_client/registry_client.hpp"
#include "duskline/runtime_dependencies/product_settings.hpp"
#include "duskline/runtime_dependencies/progress.hpp"
#include "patcher-download/http/range_client.hpp"
#include "platform/environment.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/uuid.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::runtime_dependencies {

using registry_client::ProductDependency;

// Pauses between download attempts: the first, each next twice as long, at
// most max_delay; max_retries attempts after the first.
struct DownloadRetrySettings {
  std::chrono::milliseconds first_delay{200};
  std::chrono::milliseconds max_delay{2000};
  std::uint32_t max_retries = 3;

  // The pause before retry `n` (counted from 0).
  std::chrono::milliseconds delay(std::uint32_t n) const;
};

// The user agent of the installer downloads.
inline constexpr std::string_view kInstallerUserAgent = "Duskline/0.1.79";

// The installer HTTP client, made on first use. Most patches find every
// dependency recorded or cached and send nothing, so they should not pay for
// a transport's start-up and threads; one holder serves every request of the
// agent, so the client is made once at most.
class InstallerHttp {
 public:
  using Make = std::function<std::shared_ptr<const patcher_download::HttpRangeClient>()>;
  explicit InstallerHttp(Make make) : make_(std::move(make)) {}
  // Thread-safe; the first call makes the client.
  const patcher_download::HttpRangeClient& get() const;

 private:
  Make make_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const patcher_download::HttpRangeClient> client_;
};

struct RuntimeDependencyService {
  std::filesystem::path data_root;
  std::shared_ptr<patch_state::PatchStateManager> patch_state;
  std::shared_ptr<registry_client::RegistryClient> registry;
  runtime::BlockingPool* pool = nullptr;  // outlives the service
  std::shared_ptr<const InstallerHttp> http;
  DownloadRetrySettings retry;
  // Where the installer start reads the elevation stand-in.
  platform::EnvLookup environment = platform::process_environment();

  // The installer HTTP client: HTTP/2 allowed, the user agent above, the
  // transport's own retries of failed sends (200 ms to 2 s, 3 at most).
  static std::shared_ptr<const patcher_download::HttpRangeClient> build_http_client();
  // A holder that makes that client on first use.
  static std::shared_ptr<const InstallerHttp> lazy_http_client();
  // The service of one patch request over the agent's state, with the given
  // installer client holder (a new one when none).
  static errors::AgentResult<RuntimeDependencyService> create(const state::AppState& state, runtime::BlockingPool& pool,
                                                              std::shared_ptr<const InstallerHttp> http = nullptr);
};

struct PendingDependency {
  ProductDependency dependency;
  std::filesystem::path installer_path;
  std::string expected_hash;       // trimmed, ASCII lower case
  std::uint64_t expected_size = 0; // 0: not learned, or cached
  bool cached = false;
};

// White space trimmed at both ends, ASCII letters lower-cased.
std::string normalized_hash(std::string_view hash);
// The installer path with its extension replaced by "download" (or
// ".download" appended when it has none).
std::filesystem::path temporary_download_path(const std::filesystem::path& installer_path);

// The decision of the listing for one dependency, without the cached check
// and the size probe.
bool is_externally_managed(const ProductDependency& dependency);
bool is_recorded_installed(const ProductDependency& dependency, const ProductSettings& settings);

boost::asio::awaitable<errors::AgentResult<std::vector<PendingDependency>>> collect_pending_dependencies(
    const std::vector<ProductDependency>& dependencies, std::string product_slug, const ProductSettingsStore& store,
    const RuntimeDependencyService& service, runtime::CancellationToken token);

// The product detail through the registry cache ("fetching runtime
// dependency metadata for product {id}" over its error), then the listing.
boost::asio::awaitable<errors::AgentResult<std::vector<PendingDependency>>> prepare_pending_dependencies(
    const RuntimeDependencyService& service, const ProductSettingsStore& store, std::string product_slug,
    runtime::Uuid product_id, runtime::CancellationToken token);

boost::asio::awaitable<errors::AgentResult<void>> ensure_pending_dependency(const PendingDependency& pending,
                                                                            std::string product_slug,
                                                                            const RuntimeDependencyService& service,
                                                                            const ProductSettingsStore& store,
                                                                            PendingDependencyProgress& progress);

}  // namespace duskline::runtime_dependencies
