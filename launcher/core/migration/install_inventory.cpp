/*
 * Checks the installs file and feeds the result, together with the health probe, into the
 * verification run. The reader only judges the file and hands back no paths, so its callers learn
 * sound or not sound.
 */
#include "launcher/core/migration/install_inventory.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace launcher::migration {

std::filesystem::path install_inventory_path(const Environment& environment) {
  return environment.known_folder(platform::KnownFolder::ProgramData) / "ProjectOrvalinde" / "OrvalindeInstalls.json";
}

std::expected<void, std::string> read_install_inventory(const std::filesystem::path& path,
                                                        platform::paths::Flavour flavour) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before `ec`, because a missing file can set `ec` too and must still pass.
  if (status.type() == std::filesystem::file_type::not_found) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (ec || !in || in.bad() || std::filesystem::is_directory(status)) {
    return std::unexpected(std::string("migration_install_inventory_unreadable"));
  }
  const auto text = bytes.str();
  const std::string invalid = "migration_install_inventory_invalid";
  // The JSON parser would skip a byte-order mark, so it is refused here first.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(invalid);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // An empty file fails here as invalid, while an empty array `[]` passes.
  if (value.is_discarded() || !value.is_array()) return std::unexpected(invalid);
  for (const auto& element : value) {
    if (!element.is_string()) return std::unexpected(invalid);
    const auto& s = element.get_ref<const std::string&>();
    if (platform::paths::is_blank(s) || !platform::paths::is_absolute(flavour, s)) return std::unexpected(invalid);
  }
  return {};
}

void run_services_check(Verification& verification, const HealthProbe& probe,
                        const std::filesystem::path& inventory_path, platform::paths::Flavour flavour) {
  if (!verification.is_active()) return;
  // The probe runs first; when it answers false the file is not read at all.
  if (probe() && read_install_inventory(inventory_path, flavour)) {
    (void)verification.record_verified(VerificationStep::Services);
  } else {
    (void)verification.record_failure();
  }
}

}  // namespace launcher::migration
