#pragma once
// A change of an installed product's module selection (POST
// /v1/modules/add, /remove, /replace). Only the install's marker changes:
// the new selection's modules become active (keeping the manifest ids the
// marker recorded for them), modules that leave it stay listed for clean-up
// with theirs. Nothing of the game is downloaded or deleted.
//
// The marker's load-change-save runs under the install's marker lock, on
// the marker as it is inside the lock; the deletion exceptions and every
// other field stay as they are. Nothing is written before the save, so a
// refusal leaves the marker untouched.
//
// Failures, in this order: the product detail ("fetching product detail"
// over the registry's error); no install (product_not_installed "install
// metadata missing for product <id>") or the lookup's own error; the
// requested ids (invalid_request "module_ids must not be empty",
// module_not_found "unknown module_id <id>"); an empty result
// (no_modules_selected "selected_module_ids would be empty after update");
// a required module left out (invalid_request "required module <slug>
// (<id>) must be selected"); the save's own error.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/operation_context.hpp"
#include "runtime/json/codec.hpp"
#include "runtime/uuid.hpp"

namespace duskline::operations::modules {

enum class ModuleSelectionChange { Add, Remove, Replace };

struct ModuleUpdateRequest {
  runtime::Uuid product_id;
  std::vector<runtime::Uuid> module_ids;

  static constexpr std::string_view json_name = "ModuleUpdateRequest";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("product_id", s.product_id);
    v.required("module_ids", s.module_ids);
  }
};

struct ModuleSelectionResponse {
  runtime::Uuid product_id;
  std::string product_slug;
  std::vector<runtime::Uuid> selected_module_ids;

  static constexpr std::string_view json_name = "ModuleSelectionResponse";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("product_id", s.product_id);
    v.required("product_slug", s.product_slug);
    v.required("selected_module_ids", s.selected_module_ids);
  }
};

// The selection a change makes of the current one (ids without repeats).
std::vector<runtime::Uuid> changed_selection(ModuleSelectionChange change, const std::vector<runtime::Uuid>& current,
                                             const std::vector<runtime::Uuid>& requested);

boost::asio::awaitable<errors::AgentResult<ModuleSelectionResponse>> update_selection(OperationContext context,
                                                                                     ModuleUpdateRequest request,
                                                                                     ModuleSelectionChange change);

}  // namespace duskline::operations::modules
