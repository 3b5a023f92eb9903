#pragma once
// The update manifest latest.json and the policy around it: who may update
// (not a migration verification run, not a copy Veyra updates), which entry
// serves this platform ("linux-x86_64" under `platforms`, else the top level),
// and semantic-version order.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/core/distribution/distribution.hpp"
#include "launcher/core/migration/verification.hpp"

namespace launcher::updates {

// The running launcher's version, shared with the application context.
inline constexpr std::string_view kLauncherVersion = "1.0.128";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release

  static std::optional<SemanticVersion> parse(std::string_view text);
  // Precedence: numbers, then a release above its pre-releases, then the
  // identifiers one by one (numeric below alphanumeric). Build data is ignored.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

struct UpdateEntry {
  std::string version;
  std::string url;
  std::string signature;  // the Minisign signature file, base64-encoded
};

// The entry for this platform, or the reason the manifest is unusable.
std::expected<UpdateEntry, std::string> parse_update_manifest(std::string_view bytes);

enum class UpdateDisabledReason { MigrationVerification, Veyra };
std::optional<UpdateDisabledReason> update_disabled_reason(const migration::Verification& verification,
                                                           distribution::Distribution distribution);
std::string_view reason_text(UpdateDisabledReason reason);

// {"status":"disabled","reason":...}, {"status":"not_available"} or
// {"status":"available","version":...,"currentVersion":...}.
nlohmann::ordered_json disabled_status(UpdateDisabledReason reason);
nlohmann::ordered_json not_available_status();
nlohmann::ordered_json available_status(std::string_view version, std::string_view current);

inline constexpr std::string_view kNoPendingUpdate = "No update is pending for install";

}  // namespace launcher::updates
