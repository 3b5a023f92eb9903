#pragma once
// The checks every request that names modules of a product runs against the
// product's detail: the ids must be modules of the product (each counted
// once, at its first place), and the product's required modules must all be
// in the selection that results. Pure.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "duskline/errors/coded_error.hpp"
#include "duskline/registry_client/product_detail.hpp"
#include "runtime/uuid.hpp"

namespace duskline::operations::modules {

using runtime::Uuid;

// Module id -> module slug over the detail's modules; a later module with
// the same id replaces an earlier one.
std::map<Uuid, std::string> index_modules_by_id(const std::vector<registry_client::ModuleOption>& modules);

// The requested ids in body order without repeats. invalid_request "module_ids
// must not be empty"; module_not_found "unknown module_id <id>" for the first
// id the index does not hold.
std::expected<std::vector<Uuid>, errors::CodedError> requested_module_ids(const std::map<Uuid, std::string>& index,
                                                                          const std::vector<Uuid>& module_ids);

// invalid_request "required module <slug> (<id>) must be selected" for the
// first required module (in detail order) the selection lacks.
std::expected<void, errors::CodedError> ensure_required_modules(const std::vector<registry_client::ModuleOption>& modules,
                                                                const std::vector<Uuid>& selection);

}  // namespace duskline::operations::modules
