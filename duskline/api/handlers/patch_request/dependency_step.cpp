/*
 * Wraps the installation of runtime dependencies in a callable that a patch request runs once per
 * pass. The callable keeps the shared HTTP client; the service around it is built anew for each
 * call.
 */
#include "duskline/api/handlers/patch_request/dependency_step.hpp"

#include <memory>

#include "duskline/runtime_dependencies/preparation.hpp"
#include "duskline/runtime_dependencies/service.hpp"

namespace duskline::api::handlers::patch_request {
namespace {

namespace rd = runtime_dependencies;

// The client and token are taken by value and live in the coroutine; context, slug and id are
// references, which the caller must keep valid until the step ends.
boost::asio::awaitable<errors::AgentResult<void>> ensure_with(std::shared_ptr<const rd::InstallerHttp> http,
                                                              const operations::patch::PatchContext& context,
                                                              runtime::CancellationToken token, const std::string& product_slug,
                                                              const runtime::Uuid& product_id) {
  auto service = rd::RuntimeDependencyService::create(*context.state, *context.pool, std::move(http));
  if (!service) co_return std::unexpected(std::move(service.error()).with_context("creating runtime dependency service"));
  // Awaited here rather than handed back, because `service` is a local and must outlive the
  // installation.
  co_return co_await rd::ensure_product_dependencies(*service, std::move(token), product_slug, product_id);
}

}  // namespace

EnsureDependencies product_dependency_step() {
  // One installer client for every pass of the step, made only once an
  // installer is to be probed or fetched.
  return [http = rd::RuntimeDependencyService::lazy_http_client()](
             const operations::patch::PatchContext& context, runtime::CancellationToken token, const std::string& product_slug,
             const runtime::Uuid& product_id) { return ensure_with(http, context, std::move(token), product_slug, product_id); };
}

}  // namespace duskline::api::handlers::patch_request
