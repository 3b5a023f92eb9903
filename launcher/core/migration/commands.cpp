/*
 * Turns the outcome of a Verification report into a command answer: JSON null when the report was
 * accepted, which includes a run that is not active, or the writer's error code.
 */
#include "launcher/core/migration/commands.hpp"

namespace launcher::migration {

std::expected<nlohmann::json, std::string> migration_failed(Verification& verification) {
  if (auto r = verification.record_failure(); !r) return std::unexpected(r.error());
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> confirm_migration_authentication(Verification& verification,
                                                                            std::string_view window_label,
                                                                            RegistryStatus /*status*/) {
  // Checked before anything is recorded, so a call from another window leaves the run unchanged.
  if (window_label != "main") return std::unexpected(std::string("renderer_identity_invalid"));
  if (auto r = verification.record_verified(VerificationStep::Authentication); !r) return std::unexpected(r.error());
  return nlohmann::json(nullptr);
}

}  // namespace launcher::migration
