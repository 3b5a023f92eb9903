#pragma once
// The migration verification run: the installer starts the launcher once
// with --migration-verify <nonce> --migration-result <path>; five checks of
// the start report here, and the run ends with one line in the result file,
// "verified:<nonce>" once all five passed or "failed:<nonce>" at the first
// failure. Reports come from the event-loop thread and from runtime workers;
// they serialise on one lock, held across the result write, so at most one
// "verified:" line and one "failed:" attempt ever exist.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/paths/path_text.hpp"

namespace launcher::migration {

enum class VerificationStep : std::uint8_t {
  Preferences = 1,
  OAuthMarker = 2,
  Services = 4,
  Renderer = 8,
  Authentication = 16,
};
inline constexpr std::uint8_t kAllSteps = 31;

// Writes `text` to the result file at `path`; the error is a code.
using ResultWriter = std::function<std::expected<void, std::string>(const std::string& path, const std::string& text)>;

// absent, the argument after `name`, or "migration_argument_duplicate" /
// "migration_argument_missing".
std::expected<std::optional<std::string>, std::string> find_argument(std::span<const std::string> args,
                                                                     std::string_view name);

class Verification {
 public:
  enum class State { Disabled, Active, Verified, Failed };

  // A normal start.
  Verification() = default;

  // Reads the two options from the arguments (program name excluded). The
  // result path must be `temp_dir`/orvalinde-migration-<nonce>/result.txt.
  static std::expected<Verification, std::string> from_args(std::span<const std::string> args,
                                                            std::string_view temp_dir,
                                                            platform::paths::Flavour flavour,
                                                            ResultWriter writer);

  Verification(Verification&& other) noexcept;
  Verification& operator=(Verification&&) = delete;

  std::expected<void, std::string> record_verified(VerificationStep step);
  std::expected<void, std::string> record_failure();
  // True for the whole of a verification run, also after its line was written.
  bool is_active() const;

  State state() const;
  std::uint8_t passed_steps() const;

 private:
  ResultWriter writer_;
  mutable std::mutex lock_;
  State state_ = State::Disabled;
  std::string nonce_;
  std::string result_path_;
  std::uint8_t passed_ = 0;
};

// The command-line check of the nonce: 36 bytes, a hyphenated UUID.
bool is_hyphenated_uuid(std::string_view text);

}  // namespace launcher::migration
