#pragma once
// InstallMetadata: the record of an install root's marker file
// "Orvalinde.ok": the product the folder holds, its slug, the modules
// installed there with their state and manifest id, and the deletion
// exceptions.
//
// parse_install_metadata reads the strict way (exact keys, unknown keys
// skipped, a key given twice refused, only white space after the document);
// serialize_install_metadata writes the marker's layout: two-space
// indentation, keys product_id, product_slug, modules, then
// deletion_exceptions only when not empty; a module's manifest_id only when
// it has one; `_install_root` is read but never written; no final newline.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json/codec.hpp"
#include "runtime/uuid.hpp"

namespace duskline::install_metadata {

inline constexpr std::string_view kMarkerFileName = "Orvalinde.ok";

enum class InstalledModuleState : std::uint8_t { Active, CleanupPending };
inline constexpr std::array<std::string_view, 2> kInstalledModuleStateNames = {"active", "cleanup_pending"};

struct InstalledModule {
  runtime::Uuid module_id;
  std::optional<std::string> manifest_id;
  InstalledModuleState state = InstalledModuleState::Active;

  static constexpr std::string_view json_name = "InstalledModule";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("module_id", s.module_id);
    v.optional("manifest_id", s.manifest_id);
    v.defaulted("state", s.state);
  }
};

struct InstallMetadata {
  runtime::Uuid product_id;
  std::string product_slug;
  std::optional<std::string> install_root;  // "_install_root": read, never written
  std::vector<InstalledModule> modules;
  std::vector<std::string> deletion_exceptions;

  static constexpr std::string_view json_name = "InstallMetadata";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("product_id", s.product_id);
    v.required("product_slug", s.product_slug);
    v.optional("_install_root", s.install_root);
    v.defaulted("modules", s.modules);
    v.defaulted("deletion_exceptions", s.deletion_exceptions);
  }
};

runtime::json::Result<InstallMetadata> parse_install_metadata(std::string_view bytes);
// Fails (with the JSON library's text) only for a text that is not UTF-8.
std::expected<std::string, std::string> serialize_install_metadata(const InstallMetadata& metadata);

}  // namespace duskline::install_metadata

template <>
struct runtime::json::Codec<duskline::install_metadata::InstalledModuleState> {
  static Status read(const Reader& r, const Value& v, duskline::install_metadata::InstalledModuleState& out) {
    return read_unit_enum(r, v, out, duskline::install_metadata::kInstalledModuleStateNames, "InstalledModuleState");
  }
  static Ordered write(duskline::install_metadata::InstalledModuleState s) {
    return std::string(duskline::install_metadata::kInstalledModuleStateNames[static_cast<std::size_t>(s)]);
  }
};
