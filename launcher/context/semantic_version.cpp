/*
 * Splits a version text at its dots into three unsigned numbers and joins them back with dots.
 * Leading zeros, signs and spaces are refused, so an accepted text comes back from text()
 * unchanged.
 */
#include "launcher/context/semantic_version.hpp"

#include <charconv>

#include <fmt/format.h>

namespace orvalinde_launcher {

std::string SemanticVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

runtime::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(runtime::Error("invalid_argument", fmt::format("not a semantic version: \"{}\"", text)));
  };
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos || end == 0) return invalid();
    const auto digits = rest.substr(0, end);
    // Leading zeros are not allowed in a version number part.
    if (digits.size() > 1 && digits.front() == '0') return invalid();
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    // A number too large for 64 bits sets ec; a stray character leaves ptr short of the end.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return invalid();
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  return version;
}

}  // namespace orvalinde_launcher
