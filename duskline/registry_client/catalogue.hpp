#pragma once
// The product list's entries and the manifest state of one product, as the
// registry answers them; TaggedManifestState is what the manifest-state cache
// keeps between conditional requests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "duskline/registry_client/product_profile.hpp"
#include "runtime/json/codec.hpp"
#include "runtime/uuid.hpp"

namespace duskline::registry_client {

using runtime::Uuid;

struct ProductSummary {
  Uuid id;
  std::string slug;
  std::string name;
  std::string description;
  std::int32_t sort_order = 0;
  std::optional<std::string> icon_url;
  std::optional<std::string> required_role;
  ProductProfile product_profile = ProductProfile::Live;
  bool locked = false;

  static constexpr std::string_view json_name = "ProductSummary";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("id", s.id);
    v.required("slug", s.slug);
    v.required("name", s.name);
    v.required("description", s.description);
    v.required("sort_order", s.sort_order);
    v.optional("icon_url", s.icon_url);
    v.optional("required_role", s.required_role);
    v.required("product_profile", s.product_profile);
    v.defaulted("locked", s.locked);
  }
};

struct ProductManifestModule {
  Uuid module_id;
  std::string module_slug;
  std::optional<std::string> active_manifest_id;
  bool background = false;

  static constexpr std::string_view json_name = "ProductManifestModule";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("module_id", s.module_id);
    v.required("module_slug", s.module_slug);
    v.optional("active_manifest_id", s.active_manifest_id);
    v.defaulted("background", s.background);
  }
};

struct ProductManifestState {
  Uuid product_id;
  std::vector<ProductManifestModule> modules;

  static constexpr std::string_view json_name = "ProductManifestState";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("product_id", s.product_id);
    v.required("modules", s.modules);
  }
};

struct TaggedManifestState {
  ProductManifestState state;
  // The answer's ETag byte for byte, kept only when it is visible ASCII and
  // tabs; an empty header gives an empty tag.
  std::optional<std::string> etag;
};

// The ETag rule: visible ASCII (32 to 126) and tabs only.
inline bool usable_etag(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

}  // namespace duskline::registry_client
