#pragma once
// import_manifests: a module resolution turned into what the patcher
// imports: one manifest source per foreground module (its cached manifest
// path below the data root, its manifest id, the index of its endpoint
// group), the same list with the module's names for the agent's own uses,
// and the endpoint groups as the patcher's index-to-base-URLs map. The
// registry's group ids never reach the patcher: a group's index is its
// position in the answer.
//
// Modules are ordered by the preferred ids first (each once, when the answer
// has it), then the rest of the answer's modules in answer order.
//
// Errors, all but the overflow coded manifest_invalid without context:
//   "resolve response missing endpoint groups" (checked before any module)
//   "endpoint group index overflow" (more than 65536 groups; no code)
//   "module <id> missing manifest id" (after the ERROR event "resolve module
//     missing or invalid manifest id")
//   "module <id> missing endpoint group id"
//   "module <id> endpoint group <group> missing from resolve response"
// and the slug refusal of the cached-manifest path (invalid_request).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "duskline/errors/agent_error.hpp"
#include "duskline/registry_client/resolve_types.hpp"
#include "patcher/patch/operations/request.hpp"
#include "runtime/uuid.hpp"

namespace duskline::operations {

inline constexpr std::string_view kImportManifestTarget = "duskline::operations::import_manifest";

using ManifestSource = patcher::patch::ManifestImportSource;
using EndpointGroupMap = patcher::patch::endpoint_groups::EndpointGroupMap;

struct ImportedModule {
  std::string module_slug;
  std::string cache_path;
  runtime::Uuid module_id;
  std::uint64_t manifest_id = 0;
  std::uint16_t endpoint_group_index = 0;
  bool operator==(const ImportedModule&) const = default;
};

struct ImportedManifests {
  std::vector<ManifestSource> sources;
  std::vector<ImportedModule> modules;  // same order and length as sources
  EndpointGroupMap endpoint_groups;
};

errors::AgentResult<ImportedManifests> import_manifests(const std::filesystem::path& data_root,
                                                        const registry_client::ResolveResponse& resolution,
                                                        const std::vector<runtime::Uuid>& preferred_module_ids);

}  // namespace duskline::operations
