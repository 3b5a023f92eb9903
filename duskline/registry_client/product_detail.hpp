/*
 * Describes the product detail document as plain structs, each with a json_fields function that
 * pairs every wire name with its member. The visitor and the struct are both template parameters,
 * so one list can serve different visitors. ProductDetail is the root and owns the other structs
 * by value, while links between modules, groups and products are held as ids that nothing here
 * resolves. Fields are listed as required, as optional when their absence must stay visible in a
 * std::optional, or as defaulted when the member's initial value stands in.
 */
#pragma once
// ProductDetail: the registry's description of one product (its record, the
// selectable modules and their groups, settings defaults, launch arguments
// and the runtime-dependency installers), as the product detail request
// answers it. Read strictly (runtime/json); immutable once read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "duskline/registry_client/product_profile.hpp"
#include "runtime/json/codec.hpp"
#include "runtime/json/time.hpp"
#include "runtime/uuid.hpp"

namespace duskline::registry_client {

using runtime::Uuid;

struct ProductInfo {
  Uuid id;
  std::string slug;
  std::string name;
  std::string description;
  // Defaulted below, so a document without an entry point and one with an empty entry point look
  // the same to the reader of this struct.
  std::string entry_point;
  std::string working_directory;
  ProductProfile product_profile = ProductProfile::Live;
  std::int32_t sort_order = 0;
  std::optional<std::string> icon_url;
  std::optional<Uuid> parent_id;
  std::optional<std::string> required_role;

  static constexpr std::string_view json_name = "ProductInfo";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    // The strings are the registry's names and have to stay as they are even if a member is
    // renamed.
    v.required("id", s.id);
    v.required("slug", s.slug);
    v.required("name", s.name);
    v.required("description", s.description);
    v.defaulted("entry_point", s.entry_point);
    v.defaulted("working_directory", s.working_directory);
    // Required although the member starts as Live: the initial value only keeps a fresh struct
    // defined, and a missing profile is not to be taken for Live.
    v.required("product_profile", s.product_profile);
    // Defaulted here, whereas ProductSummary lists the same field as required.
    v.defaulted("sort_order", s.sort_order);
    v.optional("icon_url", s.icon_url);
    v.optional("parent_id", s.parent_id);
    v.optional("required_role", s.required_role);
  }
};

// Kept as a list of pairs and not as a map, so the document's order and any repeated key survive
// for the code that applies them.
struct ConfigDefaultsEntry {
  std::string key;
  std::string value;

  static constexpr std::string_view json_name = "ConfigDefaultsEntry";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("key", s.key);
    v.required("value", s.value);
  }
};

// The id is text and not a Uuid, unlike the ids of products and modules. The kind is text as well,
// so an unfamiliar one does not stop the whole document from being read.
struct ProductDependency {
  std::string id;
  std::string kind;
  std::string version;
  std::string url;
  std::string hash;
  std::vector<std::string> args;
  std::optional<std::vector<std::int32_t>> valid_exit_codes;  // none and empty differ
  bool elevate = false;

  static constexpr std::string_view json_name = "ProductDependency";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("id", s.id);
    v.required("kind", s.kind);
    v.required("version", s.version);
    v.required("url", s.url);
    v.required("hash", s.hash);
    v.defaulted("args", s.args);
    // Optional and not defaulted, which would merge two cases: no key gives nullopt, [] gives an
    // empty vector and [0, 1] gives two codes.
    v.optional("valid_exit_codes", s.valid_exit_codes);
    v.defaulted("elevate", s.elevate);
  }
};

struct ModulePlatform {
  std::string os;
  std::string arch;

  static constexpr std::string_view json_name = "ModulePlatform";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("os", s.os);
    v.required("arch", s.arch);
  }
};

// One direction of a link: the source is the ModuleOption whose relations list holds this entry,
// and only the target is named.
struct ModuleRelation {
  Uuid target_module_id;
  std::string relation_type;
  // The braces give a default-made relation defined instants; a document has to supply both.
  runtime::json::Timestamp created_at{};
  runtime::json::Timestamp updated_at{};

  static constexpr std::string_view json_name = "ModuleRelation";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("target_module_id", s.target_module_id);
    v.required("relation_type", s.relation_type);
    v.required("created_at", s.created_at);
    v.required("updated_at", s.updated_at);
  }
};

// One module the user can select. The group_id, when set, matches the id of a ModuleGroupEntry in
// the same ProductDetail, so code that looks a group up must handle both a missing id and one with
// no match.
struct ModuleOption {
  Uuid module_id;
  std::string module_slug;
  std::string name;
  std::string description;
  std::int32_t sort_order = 0;
  bool required = false;
  bool background = false;
  std::optional<std::string> active_manifest_id;
  std::optional<std::string> build_info;
  std::optional<Uuid> group_id;
  std::string access_mode;
  std::string module_type;
  std::optional<std::string> image_url;
  std::optional<std::string> required_role;
  std::vector<ModulePlatform> platforms;
  std::vector<ModuleRelation> relations;
  // Optional, so an unknown size differs from a size of 0. The width matters: 3,000,000,000 bytes
  // is already past the 32-bit signed maximum of 2,147,483,647.
  std::optional<std::int64_t> download_size_compressed;
  std::optional<std::int64_t> download_size_uncompressed;

  static constexpr std::string_view json_name = "ModuleOption";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("module_id", s.module_id);
    v.required("module_slug", s.module_slug);
    v.required("name", s.name);
    v.required("description", s.description);
    v.defaulted("sort_order", s.sort_order);
    // The quoted name is the module's own flag and has nothing to do with the visitor's required
    // call; a module without it counts as not required.
    v.defaulted("required", s.required);
    v.defaulted("background", s.background);
    v.optional("active_manifest_id", s.active_manifest_id);
    v.optional("build_info", s.build_info);
    v.optional("group_id", s.group_id);
    v.defaulted("access_mode", s.access_mode);
    v.defaulted("module_type", s.module_type);
    v.optional("image_url", s.image_url);
    v.optional("required_role", s.required_role);
    // An absent list and an empty one both give an empty vector, so the two cannot be told apart
    // afterwards.
    v.defaulted("platforms", s.platforms);
    v.defaulted("relations", s.relations);
    v.optional("download_size_compressed", s.download_size_compressed);
    v.optional("download_size_uncompressed", s.download_size_uncompressed);
  }
};

// Groups do not list their members; to find them, scan the modules for a matching group_id.
struct ModuleGroupEntry {
  Uuid id;
  std::string name;
  std::string description;
  std::optional<Uuid> linked_group_id;

  static constexpr std::string_view json_name = "ModuleGroupEntry";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("id", s.id);
    v.required("name", s.name);
    v.required("description", s.description);
    v.optional("linked_group_id", s.linked_group_id);
  }
};

struct ProductDetail {
  ProductInfo product;
  std::vector<std::string> launch_args;
  std::vector<ConfigDefaultsEntry> config_defaults;
  std::vector<ProductDependency> dependencies;
  std::vector<ModuleOption> modules;
  std::vector<ModuleGroupEntry> module_groups;

  static constexpr std::string_view json_name = "ProductDetail";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("product", s.product);
    v.defaulted("launch_args", s.launch_args);
    v.defaulted("config_defaults", s.config_defaults);
    v.defaulted("dependencies", s.dependencies);
    // The one list a document must carry. It may be empty, but leaving it out is an error, whereas
    // the other lists simply stay empty.
    v.required("modules", s.modules);
    v.defaulted("module_groups", s.module_groups);
  }
};

}  // namespace duskline::registry_client
