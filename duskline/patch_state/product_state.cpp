/*
 * Gives each product status a fixed snake_case string for output. The returned views point at
 * string literals, so they stay valid for the whole run.
 */
#include "duskline/patch_state/product_state.hpp"

namespace duskline::patch_state {

std::string_view status_json_name(ProductStatus s) {
  switch (s) {
    case ProductStatus::UpToDate: return "up_to_date";
    case ProductStatus::InstallingDependencies: return "installing_dependencies";
    case ProductStatus::Updating: return "updating";
    case ProductStatus::Paused: return "paused";
    case ProductStatus::Canceling: return "canceling";
    case ProductStatus::OutOfDate: return "out_of_date";
    case ProductStatus::NotInstalled: return "not_installed";
    case ProductStatus::Repairing: return "repairing";
    case ProductStatus::CheckingForUpdate: return "checking_for_update";
  }
  // Reached only by a value outside the enumerators, such as a bad cast, which then reads as out
  // of date.
  return "out_of_date";
}

}  // namespace duskline::patch_state
