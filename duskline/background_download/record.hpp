#pragma once
// BackgroundRecord: what the agent keeps per product about its background
// modules: which manifest each is pinned to and whether that one has been
// downloaded completely, the pak files known to belong to background
// containers, the base modules whose cached manifests protect files, and
// the open download pass. Plain data; equality is field by field, so callers
// that load, change and save compare with the copy they loaded and write
// only on a change.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "duskline/patch_state/download_pass.hpp"
#include "runtime/json/value.hpp"
#include "runtime/uuid.hpp"

namespace duskline::background_download {

struct BackgroundModuleRecord {
  runtime::Uuid module_id;
  std::string module_slug;
  // The manifest (hexadecimal text) the module's background content is
  // pinned to: the target of its download.
  std::string pinned_manifest_id;
  // Set to the pinned id once that manifest's content is downloaded
  // completely.
  std::optional<std::string> manifest_id;
  bool operator==(const BackgroundModuleRecord&) const = default;
};

struct BackgroundRecord {
  std::vector<BackgroundModuleRecord> modules;
  std::set<std::string> known_paks;         // install-relative pak paths
  std::set<std::string> base_module_slugs;  // their cached manifests protect files
  std::optional<patch_state::DownloadPass> download_pass;
  bool operator==(const BackgroundRecord&) const = default;
};

// The file's text: an object with "modules", "known_paks",
// "base_module_slugs" and, when a pass is open, "download_pass", two spaces
// of indentation, no final newline. Fails only for text that is not valid
// UTF-8.
std::expected<std::string, std::string> write_record_json(const BackgroundRecord& record);

// Reads the file's text. Keys in any order, unknown keys skipped, a key given
// twice refused; a record may also be an array of its values in field order.
// Absent lists are empty, an absent or null pass is none, a pass without
// "reported_hundredths" starts at 0; the manifest ids of a pass's target
// keep the last value of a key given twice.
runtime::json::Result<BackgroundRecord> read_record_json(std::string_view text);

}  // namespace duskline::background_download
