#pragma once
// The keys of the registry caches. Each begins with the fingerprint of the
// registry token the answer was fetched with, so an answer is never served
// for another token.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/uuid.hpp"

namespace duskline::request_cache {

// Manifest state and product detail.
struct ProductKey {
  std::uint64_t token_fingerprint = 0;
  runtime::Uuid product_id;
  auto operator<=>(const ProductKey&) const = default;
};

// Module resolution, in canonical form (make_resolve_key): the same
// selection in another order, with repeats or in other letter case is one key.
struct ResolveKey {
  std::uint64_t token_fingerprint = 0;
  runtime::Uuid product_id;
  std::string os;    // ASCII letters lower-cased
  std::string arch;  // ASCII letters lower-cased
  std::vector<runtime::Uuid> module_ids;  // ascending by their bytes, each once
  auto operator<=>(const ResolveKey&) const = default;
};

ResolveKey make_resolve_key(std::uint64_t token_fingerprint, const runtime::Uuid& product_id, std::string_view os,
                            std::string_view arch, std::vector<runtime::Uuid> module_ids);

}  // namespace duskline::request_cache
