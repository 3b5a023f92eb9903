/*
 * Works out which modules to ask the registry for, from the install's metadata and the product
 * detail, and sorts the answer into foreground and background lists. module_selection only reads
 * its arguments and never waits, while resolve_modules is the coroutine around it that makes the
 * two registry reads. The answer is split before reconcile_module_selection runs, because that
 * call is given the foreground modules alone. Each failing step returns before the next one
 * starts.
 */
#include "duskline/operations/resolve.hpp"

#include <algorithm>
#include <set>

#include "duskline/operations/module_selection.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "runtime/log.hpp"

namespace duskline::operations {

std::vector<runtime::Uuid> ModuleSelection::ids() const {
  // The two parts cannot share an id: kept leaves out each id the product marks as background, and
  // automatic takes only those.
  std::vector<runtime::Uuid> out = kept;
  out.insert(out.end(), automatic.begin(), automatic.end());
  return out;
}

ModuleSelection module_selection(const install_metadata::InstallMetadata& metadata, const registry_client::ProductDetail& detail,
                                 std::string_view os, std::string_view arch) {
  std::set<Uuid> all, background;
  ModuleSelection selection;
  for (const auto& m : detail.modules) {
    all.insert(m.module_id);
    if (m.background) background.insert(m.module_id);
  }
  // With A and B installed and a product listing A and background C, kept is just A: B is no
  // longer offered, and C is left to the loop below, installed or not.
  for (const auto& id : installed_module_ids(metadata.modules))
    if (all.contains(id) && !background.contains(id)) selection.kept.push_back(id);
  for (const auto& m : detail.modules) {
    if (!m.background || m.required_role) continue;
    // An empty platform list means the module suits every platform; otherwise a single entry must
    // match both os and arch.
    const bool here = m.platforms.empty() || std::any_of(m.platforms.begin(), m.platforms.end(), [&](const auto& p) {
                        return p.os == os && p.arch == arch;
                      });
    if (here) selection.automatic.push_back(m.module_id);
  }
  return selection;
}

boost::asio::awaitable<errors::AgentResult<registry_client::ResolveResponse>> resolve_modules(const ResolveContext& context,
                                                                                             install_metadata::InstallMetadata& metadata,
                                                                                             bool fresh,
                                                                                             runtime::CancellationToken token) {
  runtime::log::Span span(runtime::log::Level::Info, "duskline::operations::resolve", "resolve_modules_with_cache_mode",
                          {runtime::log::field("product_id", metadata.product_id.to_string()), runtime::log::field("fresh", fresh)});
  auto detail = co_await registry_client::cached_get_product(context.registry, *context.pool, metadata.product_id, true, token);
  if (!detail) co_return std::unexpected(std::move(detail.error()).with_context("refreshing product modules"));

  const ModuleSelection selection = module_selection(metadata, *detail, context.os, context.arch);
  // Nothing selectable installed is fine only when the product requires a
  // module (the registry then offers it).
  const bool any_required = std::any_of(detail->modules.begin(), detail->modules.end(), [](const auto& m) { return m.required; });
  // Automatic modules do not count here, so a selection made only of background modules is refused
  // unless some module is required.
  if (selection.kept.empty() && !any_required)
    co_return std::unexpected(errors::CodedError{errors::ErrorCode::NoModulesSelected,
                                                 "no modules selected for product " + metadata.product_slug, std::nullopt}
                                  .into_error());

  auto answer = co_await registry_client::cached_resolve_product(context.registry, *context.pool, metadata.product_id, selection.ids(),
                                                                 context.os, context.arch, fresh, std::move(token));
  if (!answer) co_return std::unexpected(std::move(answer.error()).with_context("resolving modules"));

  std::vector<registry_client::ResolvedModule> foreground;
  for (auto& m : answer->modules) (m.background ? answer->background_modules : foreground).push_back(std::move(m));
  // The loop has left moved-from elements in modules, so the list must be replaced before anything
  // reads it.
  answer->modules = std::move(foreground);
  if (auto reconciled = reconcile_module_selection(metadata, answer->modules, detail->modules); !reconciled)
    co_return std::unexpected(std::move(reconciled.error()).into_error());
  co_return std::move(answer);
}

}  // namespace duskline::operations
