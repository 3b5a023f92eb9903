#pragma once
// Hashing of 16-byte ids for the per-request look-up tables.

#include <cstddef>

#include "duskline/patch_state/product_state.hpp"
#include "runtime/uuid.hpp"

namespace duskline::operations::products {

struct UuidHash {
  std::size_t operator()(const runtime::Uuid& id) const noexcept { return patch_state::ProductIdHash{}(id.bytes); }
};

}  // namespace duskline::operations::products
