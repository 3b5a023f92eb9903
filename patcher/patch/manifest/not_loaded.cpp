#include "patcher/patch/manifest/not_loaded.hpp"

#include <cstdio>
#include <cstdlib>

namespace patcher::patch {

void manifest_not_loaded() {
  std::fputs("manifest not loaded - call load() first\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace patcher::patch
