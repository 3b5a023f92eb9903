#pragma once
// The content endpoints' layout: where a release's manifest and bundles lie
// below an endpoint's base URL, or below a folder served as one. Manifest ids
// are written as 16 upper-case hexadecimal digits, bundle ids as 16
// lower-case ones, both zero-padded: the names the release tooling writes
// and the content servers answer to.

#include <cstdint>
#include <string>
#include <string_view>

namespace patcher::patch {

// "manifests/<ID>.manifest"
std::string manifest_path(std::uint64_t manifest_id);
// "bundles/<id>.bundle"
std::string bundle_path(std::uint64_t bundle_id);
// `base_url`, "/" and `path`.
std::string content_url(std::string_view base_url, std::string_view path);

}  // namespace patcher::patch
