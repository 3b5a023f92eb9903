#pragma once
// The module resolution call's body and answer. Values handed out of the
// resolve cache are copies, so a caller may move modules into
// background_modules without touching the cached answer.

#include <optional>
#include <string>
#include <vector>

#include "duskline/registry_client/product_profile.hpp"
#include "runtime/json/codec.hpp"
#include "runtime/uuid.hpp"

namespace duskline::registry_client {

using runtime::Uuid;

struct ResolvedModule {
  Uuid module_id;
  std::string module_slug;
  std::optional<std::string> manifest_id;
  std::optional<std::string> build_info;
  std::optional<Uuid> endpoint_group_id;
  std::vector<std::string> tags;
  bool background = false;

  static constexpr std::string_view json_name = "ResolvedModule";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("module_id", s.module_id);
    v.required("module_slug", s.module_slug);
    v.optional("manifest_id", s.manifest_id);
    v.optional("build_info", s.build_info);
    v.optional("endpoint_group_id", s.endpoint_group_id);
    v.defaulted("tags", s.tags);
    v.defaulted("background", s.background);
  }
};

struct EndpointGroup {
  Uuid endpoint_group_id;
  std::vector<std::string> base_urls;

  static constexpr std::string_view json_name = "EndpointGroup";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("endpoint_group_id", s.endpoint_group_id);
    v.required("base_urls", s.base_urls);
  }
};

struct ResolveResponse {
  Uuid product_id;
  std::string product_slug;
  ProductProfile product_profile = ProductProfile::Live;
  std::vector<ResolvedModule> modules;
  std::vector<EndpointGroup> endpoint_groups;
  std::vector<std::string> warnings;
  std::vector<ResolvedModule> background_modules;  // never read from JSON; filled by module selection

  static constexpr std::string_view json_name = "ResolveResponse";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("product_id", s.product_id);
    v.required("product_slug", s.product_slug);
    v.required("product_profile", s.product_profile);
    v.required("modules", s.modules);
    v.required("endpoint_groups", s.endpoint_groups);
    v.defaulted("warnings", s.warnings);
  }
};

// The request body: compact, keys in this order, ids in the caller's order.
std::string resolve_request_body(const std::vector<Uuid>& selected_module_ids, std::string_view os, std::string_view arch);

}  // namespace duskline::registry_client
