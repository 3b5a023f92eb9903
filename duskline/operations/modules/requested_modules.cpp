/*
 * Checks a request's module ids against the product's modules. The caller builds the index, passes
 * the requested ids through requested_module_ids, works out the selection that would result, and
 * gives that to ensure_required_modules. The last check needs the resulting selection, since a
 * request to add or remove modules names only part of it.
 */
#include "duskline/operations/modules/requested_modules.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace duskline::operations::modules {

namespace {

errors::CodedError selection_refusal(errors::ErrorCode code, std::string message) { return {code, std::move(message), std::nullopt}; }

}  // namespace

std::map<Uuid, std::string> index_modules_by_id(const std::vector<registry_client::ModuleOption>& modules) {
  std::map<Uuid, std::string> index;
  for (const auto& m : modules) index.insert_or_assign(m.module_id, m.module_slug);
  return index;
}

std::expected<std::vector<Uuid>, errors::CodedError> requested_module_ids(const std::map<Uuid, std::string>& index,
                                                                          const std::vector<Uuid>& module_ids) {
  if (module_ids.empty()) return std::unexpected(selection_refusal(errors::ErrorCode::InvalidRequest, "module_ids must not be empty"));
  std::vector<Uuid> out;
  // One unknown id refuses the whole request, whatever came before it. With all ids known, [b, a,
  // b] gives [b, a].
  for (const auto& id : module_ids) {
    if (!index.contains(id))
      return std::unexpected(selection_refusal(errors::ErrorCode::ModuleNotFound, fmt::format("unknown module_id {}", id.to_string())));
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::expected<void, errors::CodedError> ensure_required_modules(const std::vector<registry_client::ModuleOption>& modules,
                                                                const std::vector<Uuid>& selection) {
  // An empty selection passes when no module is required, so a caller that needs at least one
  // module must check for that itself.
  for (const auto& m : modules) {
    if (m.required && std::find(selection.begin(), selection.end(), m.module_id) == selection.end())
      return std::unexpected(selection_refusal(errors::ErrorCode::InvalidRequest, fmt::format("required module {} ({}) must be selected",
                                                                                    m.module_slug, m.module_id.to_string())));
  }
  return {};
}

}  // namespace duskline::operations::modules
