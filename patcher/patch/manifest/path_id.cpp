#include "patcher/patch/manifest/path_id.hpp"

#include <xxhash.h>

namespace patcher::patch {

std::uint64_t path_id(std::string_view path) { return XXH64(path.data(), path.size(), 0); }

}  // namespace patcher::patch
