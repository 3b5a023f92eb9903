/*
 * Builds the verification state from the command line and then moves it through its life as
 * reports arrive. from_args yields either a disabled object, on which reports succeed without
 * effect, or an active one holding the nonce and result path. Successful steps gather as bits
 * until the set is full, whereas one failure ends the run at once. The writer is called with the
 * lock held, so it must not call back into the same object.
 */
#include "launcher/core/migration/verification.hpp"

#include <uuid/uuid.h>

#include "platform/process_text.hpp"

namespace launcher::migration {

std::expected<std::optional<std::string>, std::string> find_argument(std::span<const std::string> args,
                                                                     std::string_view name) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The scan covers values as well as options, so a value equal to `name` also counts as a
    // duplicate.
    if (args[i] != name) continue;
    if (at) return std::unexpected(std::string("migration_argument_duplicate"));
    at = i;
  }
  if (!at) return std::optional<std::string>();
  if (*at + 1 >= args.size()) return std::unexpected(std::string("migration_argument_missing"));
  return std::optional<std::string>(args[*at + 1]);
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36 || !platform::is_valid_utf8(text)) return false;
  // uuid_parse needs a terminated string, hence the copy. A zero byte inside the text shortens
  // what it sees and makes the parse fail.
  const std::string z(text);
  uuid_t parsed;
  return uuid_parse(z.c_str(), parsed) == 0;
}

std::expected<Verification, std::string> Verification::from_args(std::span<const std::string> args,
                                                                 std::string_view temp_dir,
                                                                 platform::paths::Flavour flavour,
                                                                 ResultWriter writer) {
  auto verify = find_argument(args, "--migration-verify");
  if (!verify) return std::unexpected(verify.error());
  auto result = find_argument(args, "--migration-result");
  if (!result) return std::unexpected(result.error());
  Verification v;
  v.writer_ = std::move(writer);
  if (!*verify && !*result) return v;
  if (!*verify || !*result) return std::unexpected(std::string("migration_arguments_incomplete"));
  const auto& nonce = **verify;
  // Checked before the nonce becomes part of a folder name, so separators or dots cannot reach the
  // expected path.
  if (!is_hyphenated_uuid(nonce)) return std::unexpected(std::string("migration_nonce_invalid"));
  namespace pt = platform::paths;
  const auto expected =
      pt::join(flavour, pt::join(flavour, temp_dir, "orvalinde-migration-" + nonce), "result.txt");
  const auto& path = **result;
  if (!pt::is_absolute(flavour, path) || !pt::same_path_exact(flavour, path, expected)) {
    return std::unexpected(std::string("migration_result_path_invalid"));
  }
  v.state_ = State::Active;
  v.nonce_ = nonce;
  v.result_path_ = path;
  return v;
}

// The mutex cannot be moved, so the new object gets its own. The source's lock is not taken, so no
// other thread may use `other` during the move.
Verification::Verification(Verification&& other) noexcept
    : writer_(std::move(other.writer_)),
      state_(other.state_),
      nonce_(std::move(other.nonce_)),
      result_path_(std::move(other.result_path_)),
      passed_(other.passed_) {}

std::expected<void, std::string> Verification::record_verified(VerificationStep step) {
  std::lock_guard guard(lock_);
  if (state_ != State::Active) return {};
  // A repeated step sets the same bit again. Steps 1, 2 and 4 give 7; adding 8 and 16 gives 31,
  // which is kAllSteps, in whatever order they come.
  passed_ |= static_cast<std::uint8_t>(step);
  if (passed_ != kAllSteps) return {};
  // When the write fails the state stays Active and the nonce is kept, so a later report can still
  // write a line.
  if (auto written = writer_(result_path_, "verified:" + nonce_); !written) return written;
  nonce_.clear();
  result_path_.clear();
  state_ = State::Verified;
  return {};
}

std::expected<void, std::string> Verification::record_failure() {
  std::lock_guard guard(lock_);
  if (state_ != State::Active) return {};
  const auto path = std::move(result_path_);
  const auto nonce = std::move(nonce_);
  // Set before the write, so a failed write is not tried again and later reports do nothing.
  state_ = State::Failed;
  return writer_(path, "failed:" + nonce);
}

bool Verification::is_active() const {
  std::lock_guard guard(lock_);
  return state_ != State::Disabled;
}

Verification::State Verification::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::uint8_t Verification::passed_steps() const {
  std::lock_guard guard(lock_);
  return passed_;
}

}  // namespace launcher::migration
