#pragma once
// A release version of the form MAJOR.MINOR.PATCH (no pre-release or build
// parts: the launcher's versions have none).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace orvalinde_launcher {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const SemanticVersion&) const = default;
  std::string text() const;
};

runtime::Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace orvalinde_launcher
