#include "duskline/api/handlers/patch_request/dependency_step.hpp"

#include "duskline/runtime_dependencies/preparation.hpp"
#include "duskline/runtime_dependencies/service.hpp"

namespace duskline::api::handlers::patch_request {

EnsureDependencies product_dependency_step() {
  return [](const operations::patch::PatchContext& context, runtime::CancellationToken token, const std::string& product_slug,
            const runtime::Uuid& product_id) -> boost::asio::awaitable<errors::AgentResult<void>> {
    auto service = runtime_dependencies::RuntimeDependencyService::create(*context.state, *context.pool);
    if (!service) co_return std::unexpected(std::move(service.error()).with_context("creating runtime dependency service"));
    co_return co_await runtime_dependencies::ensure_product_dependencies(*service, std::move(token), product_slug, product_id);
  };
}

}  // namespace duskline::api::handlers::patch_request
