#pragma once
// The id of an install-relative path, shared by every layer that keys files
// and directories by path: the manifest's directory table, the patch
// database rows, the planner, the verifier and the executor.

#include <cstdint>
#include <string_view>

namespace patcher::patch {

// XXH64 (seed 0) over the path's bytes; "/"-joined, no leading or trailing
// "/", names exactly as stored. 0 means "no id".
std::uint64_t path_id(std::string_view path);

// The same id in the signed form the database rows and the manifest's
// directory table store.
inline std::int64_t stored_path_id(std::string_view path) { return static_cast<std::int64_t>(path_id(path)); }

}  // namespace patcher::patch
