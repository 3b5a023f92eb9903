/*
 * Converts between the marker's bytes and InstallMetadata. Reading rests on the json_fields lists
 * of the types, while writing builds the document by hand, so a field added to json_fields is read
 * at once but reaches the disk only when the serializer is extended too.
 */
#include "duskline/install_metadata/install_metadata.hpp"

namespace duskline::install_metadata {

runtime::json::Result<InstallMetadata> parse_install_metadata(std::string_view bytes) {
  return runtime::json::read_document<InstallMetadata>(bytes);
}

std::expected<std::string, std::string> serialize_install_metadata(const InstallMetadata& m) {
  using runtime::json::Ordered;
  using runtime::json::to_json;
  // Ordered keeps insertion order, so the order of the assignments below is the key order in the
  // file.
  Ordered doc = Ordered::object();
  doc["product_id"] = to_json(m.product_id);
  doc["product_slug"] = m.product_slug;
  Ordered modules = Ordered::array();
  for (const auto& module : m.modules) {
    Ordered entry = Ordered::object();
    entry["module_id"] = to_json(module.module_id);
    if (module.manifest_id) entry["manifest_id"] = *module.manifest_id;
    entry["state"] = to_json(module.state);
    modules.push_back(std::move(entry));
  }
  doc["modules"] = std::move(modules);
  if (!m.deletion_exceptions.empty()) doc["deletion_exceptions"] = to_json(m.deletion_exceptions);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace duskline::install_metadata
