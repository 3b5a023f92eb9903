#pragma once
// The request records of the patch and check operations, and the two
// derivations from their text fields: the release id of a release location
// and the normalised content base URL.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/patch/endpoint_groups/scheduler.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/release/manifest_importer/importer.hpp"

namespace patcher::patch::updater {

struct PatternEntry {
  std::string pattern;
  std::uint32_t value32 = 0;
  std::uint16_t value16 = 0;
};

struct SeedSourceEntry {
  std::string path;
};

// Byte 0: exclude paths neither the manifest nor the database knows; byte 1:
// collect the known path ids (the planner needs them); byte 2: correct the
// letter case of paths; byte 3: compare the executable bit.
using VerifierSwitches = std::array<std::uint8_t, 4>;
inline constexpr VerifierSwitches kDefaultVerifierSwitches{0, 1, 0, 0};

struct PatchRequestParameters {
  std::string release_location;
  std::string content_base_url;
  std::string install_root;
  std::uint64_t verifier_setting = 0;
  std::string database_path;
  std::string manifest_path;
  std::vector<ManifestImportSource> manifest_sources;
  std::vector<std::string> install_tags;
  std::vector<std::string> update_tags;
  std::vector<PatternEntry> update_patterns;
  std::vector<PatternEntry> deletion_exceptions;
  std::vector<PatternEntry> unknown_exclusions;
  std::vector<SeedSourceEntry> seed_sources;
  std::string seed_output_path;
  std::uint64_t seed_output_setting = 0;
  std::vector<std::string> seed_paths;
  std::vector<std::string> seed_other_paths;
  std::uint64_t seed_setting = 0;
  std::string url_session_source;
  endpoint_groups::EndpointGroupMap endpoint_groups;
  std::shared_ptr<const PatchManifestReader> preloaded_manifest;
  std::uint64_t planner_setting = 0;
  std::uint32_t progress_stall_timeout_secs = 0;
  VerifierSwitches verifier_switches = kDefaultVerifierSwitches;
  bool no_automatic_repair = false;
  bool repair_before_update = false;
  bool repair_switch = false;  // set: the requested repair is partial
  bool finish_after_database_load = false;
};

struct CheckParameters {
  std::string release_location;
  std::string install_root;
  std::uint64_t verifier_setting = 0;
  std::string database_path;
  std::string manifest_path;
  std::vector<ManifestImportSource> manifest_sources;
  std::vector<std::string> install_tags;
  std::vector<std::string> update_tags;
  std::vector<PatternEntry> update_patterns;
  std::vector<PatternEntry> deletion_exceptions;
  std::vector<PatternEntry> unknown_exclusions;
  std::vector<SeedSourceEntry> seed_sources;
  std::string url_session_source;
  endpoint_groups::EndpointGroupMap endpoint_groups;
  std::shared_ptr<const PatchManifestReader> preloaded_manifest;
  std::uint64_t planner_setting = 0;
  VerifierSwitches verifier_switches = kDefaultVerifierSwitches;
};

// 0 when the location carries no id.
std::uint64_t release_id_from_location(std::string_view location);
// Trailing separators and one "/bundles" suffix removed; empty: use the
// request's endpoint groups.
std::string normalize_content_base_url(std::string_view url);

std::vector<std::string> pattern_texts(const std::vector<PatternEntry>& patterns);

}  // namespace patcher::patch::updater
