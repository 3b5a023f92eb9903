#pragma once
// ProductProfile: the build profile of a product, written in the registry's
// documents as exactly one of the names "Live", "Test", "Development" and
// "Editor" (case-sensitive).

#include <array>
#include <cstdint>
#include <string_view>

#include "runtime/json/codec.hpp"

namespace duskline::registry_client {

enum class ProductProfile : std::uint8_t { Live, Test, Development, Editor };

inline constexpr std::array<std::string_view, 4> kProductProfileNames = {"Live", "Test", "Development", "Editor"};

inline std::string_view product_profile_name(ProductProfile p) { return kProductProfileNames[static_cast<std::size_t>(p)]; }

}  // namespace duskline::registry_client

template <>
struct runtime::json::Codec<duskline::registry_client::ProductProfile> {
  static Status read(const Reader& r, const Value& v, duskline::registry_client::ProductProfile& out) {
    return read_unit_enum(r, v, out, duskline::registry_client::kProductProfileNames, "ProductProfile");
  }
  static Ordered write(duskline::registry_client::ProductProfile p) {
    return std::string(duskline::registry_client::product_profile_name(p));
  }
};
