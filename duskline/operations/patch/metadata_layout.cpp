/*
 * Builds the two database paths through one helper, so both share the same slug check and folder
 * and differ only in their suffix; nothing is created on disk.
 */
#include "duskline/operations/patch/metadata_layout.hpp"

#include <string>

#include "duskline/config/path_names.hpp"
#include "duskline/config/sidecar_config.hpp"

namespace duskline::operations::patch {

namespace {

errors::AgentResult<std::filesystem::path> product_file(const std::filesystem::path& data_root, std::string_view slug,
                                                        std::string_view suffix) {
  // The slug becomes both a folder name and the start of a file name, so it must pass before any
  // path is joined: "abc" with ".db" ends in abc/abc.db, while a refused slug returns the check's
  // error and no path.
  if (auto checked = config::check_slug(config::SlugUse::ProductFolder, slug); !checked)
    return std::unexpected(std::move(checked.error()));
  return config::SidecarConfig::metadata_dir(data_root) / std::string(slug) / (std::string(slug) + std::string(suffix));
}

}  // namespace

errors::AgentResult<std::filesystem::path> patch_database_path(const std::filesystem::path& data_root,
                                                               std::string_view product_slug) {
  return product_file(data_root, product_slug, ".db");
}

errors::AgentResult<std::filesystem::path> background_database_path(const std::filesystem::path& data_root,
                                                                    std::string_view product_slug) {
  return product_file(data_root, product_slug, ".background.db");
}

}  // namespace duskline::operations::patch
