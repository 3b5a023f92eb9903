#pragma once
// The compiled-in public root certificates (PEM), generated at build time
// from the distribution's certificate bundle.

#include <cstddef>

namespace http_client {
extern const char* const kBundledRoots[];
extern const std::size_t kBundledRootCount;
}  // namespace http_client
