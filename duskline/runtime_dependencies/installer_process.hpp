#pragma once
// The installer process of one runtime dependency: the digest check, the
// rule that judges its exit code, the file-name parts built from registry
// texts, and the run itself.
//
// run_installer opens the installer file once, hashes it through that
// descriptor and starts that same descriptor (platform/process/shell_start),
// so a file swapped in the workspace after the check never runs, elevated or
// not. The run blocks its thread until the installer ends (call it on the
// blocking pool); nothing interrupts an installer once it runs.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "duskline/runtime_dependencies/errors.hpp"
#include "platform/environment.hpp"
#include "platform/process/shell_start.hpp"

namespace duskline::runtime_dependencies {

// SHA-256 over pieces, rendered as 64 lower-case hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  std::string finish_hex();

 private:
  void* context_;  // EVP_MD_CTX
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Nothing when the digest of `bytes` is exactly `expected` (same case);
// otherwise the computed digest text.
std::optional<std::string> sha256_mismatch(std::span<const std::uint8_t> bytes, std::string_view expected);

// Blocks of this size are read when a file is hashed.
inline constexpr std::size_t kHashBlockSize = 1 << 20;

// The digest of a file read through `file` (from its start) in 1 MiB blocks.
std::expected<std::string, runtime::IoError> sha256_of(const platform::process::StartableFile& file);

// Absent: only 0; present and empty: every code; otherwise a code whose
// 32-bit pattern equals one of the values (-1 accepts 4294967295).
bool exit_code_accepted(std::uint32_t code, const std::optional<std::vector<std::int32_t>>& valid_exit_codes);

// ASCII letters, digits, '-', '.' and '_' stay; every other character (a
// whole UTF-8 sequence; each stray byte alone) becomes one '_'; an empty text gives "dependency".
std::string sanitize_path_component(std::string_view text);

struct InstallerRun {
  std::filesystem::path installer_path;
  std::string expected_hash;  // lower-case hexadecimal
  std::vector<std::string> args;
  bool elevate = false;
  std::optional<std::vector<std::int32_t>> valid_exit_codes;
  // Where the platform reads the elevation stand-in.
  platform::EnvLookup environment = platform::process_environment();
};

// Opens and hashes the file (a different digest starts nothing), starts it
// hidden with the quoted arguments (no parameter text for none) in the
// installer's folder (none when the path has no folder), "runas" when
// elevated, waits and judges the exit code.
std::expected<void, InstallerRunError> run_installer(const InstallerRun& run);

}  // namespace duskline::runtime_dependencies
