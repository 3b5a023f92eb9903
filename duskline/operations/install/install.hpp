#pragma once
// The install operation behind POST /v1/install: it downloads nothing. It
// fixes the install root for the product (resolved from the folder the
// player chose), writes the root's marker file Orvalinde.ok with the chosen
// modules, lists the root in the installs file, and names the root and the
// selection. With `allow_relink` a product installed elsewhere moves here:
// the new root takes the old one's place in the installs file, the old
// folder and its marker stay as they are.
//
// The marker's load-change-save holds the root's install lock and the
// installs file's update holds the installs-file lock, so an install and a
// patch, or two installs, never drop each other's change. Nothing is rolled
// back: a refusal after the root was created leaves the folder; a failure to
// list the root leaves the written marker.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/install_root_policy/policy.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/json/codec.hpp"
#include "runtime/uuid.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::operations::install {

using runtime::Uuid;

struct InstallRequest {
  Uuid product_id;
  std::string install_root;
  std::vector<Uuid> module_ids;
  bool allow_relink = false;

  static constexpr std::string_view json_name = "InstallRequest";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("product_id", s.product_id);
    v.required("install_root", s.install_root);
    v.required("module_ids", s.module_ids);
    v.defaulted("allow_relink", s.allow_relink);
  }
};

struct InstallResponse {
  Uuid product_id;
  std::string product_slug;
  std::string install_root;
  std::vector<Uuid> selected_module_ids;      // the marker's active modules, in its order
  std::vector<std::string> selected_module_slugs;  // their slugs in the detail; an id it lacks is skipped

  static constexpr std::string_view json_name = "InstallResponse";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("product_id", s.product_id);
    v.required("product_slug", s.product_slug);
    v.required("install_root", s.install_root);
    v.required("selected_module_ids", s.selected_module_ids);
    v.required("selected_module_slugs", s.selected_module_slugs);
  }
};

// Failures, each ending the operation: the product detail ("fetching product
// detail" over the registry's error); the module checks (invalid_request,
// module_not_found); the root rules (invalid_request, install_root_forbidden);
// a root marked by another product (install_root_wrong_product "install_root
// <root> already belongs to product <slug> (<id>)"); a product installed
// elsewhere without `allow_relink` (already_installed "product <id> is
// already installed at <root>"); a slug that is no folder name
// (invalid_request, before anything is created); and the folders' and files'
// own errors ("creating install root <root>", "creating manifests dir for
// <slug>", the marker's and the installs file's texts).
boost::asio::awaitable<errors::AgentResult<InstallResponse>> install(std::shared_ptr<state::AppState> state,
                                                                     runtime::BlockingPool& pool,
                                                                     install_root_policy::PolicyContext policy,
                                                                     InstallRequest request,
                                                                     runtime::CancellationToken token = {});

}  // namespace duskline::operations::install
