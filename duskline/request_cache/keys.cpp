/*
 * Builds the canonical form that lets equal selections compare equal as map keys.
 */
#include "duskline/request_cache/keys.hpp"

#include <algorithm>

#include "runtime/ascii.hpp"

namespace duskline::request_cache {

ResolveKey make_resolve_key(std::uint64_t token_fingerprint, const runtime::Uuid& product_id, std::string_view os,
                            std::string_view arch, std::vector<runtime::Uuid> module_ids) {
  std::sort(module_ids.begin(), module_ids.end());
  // std::unique drops only adjacent repeats, so the sort must come first: B, A, B becomes A, B, B,
  // then A, B.
  module_ids.erase(std::unique(module_ids.begin(), module_ids.end()), module_ids.end());
  return {token_fingerprint, product_id, runtime::ascii::lower(os), runtime::ascii::lower(arch), std::move(module_ids)};
}

}  // namespace duskline::request_cache
