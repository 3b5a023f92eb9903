/*
 * Checks an installer's SHA-256 digest, runs it and turns each way this can fail into a typed
 * error. run_installer leads: it opens the file, hashes it with sha256_of, starts it, waits, and
 * hands the exit code to exit_code_accepted. Each digest has its own Sha256 object, fed through
 * update and closed by finish_hex. sanitize_path_component stands apart from that path and only
 * turns a text into a file-name part.
 */
#include "duskline/runtime_dependencies/installer_process.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/process/command_line.hpp"

namespace duskline::runtime_dependencies {
namespace {

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// The high half of a byte comes first and small values keep their leading zero, so 0x0A gives "0a"
// and 32 bytes give 64 digits.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Allocation or set-up of the one fixed digest failing is not a state the
  // agent can go on from.
  if (!context_ || EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(context_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size()); }

// Finalizing closes the context for this digest: update must not follow, and one object gives one
// digest.
std::string Sha256::finish_hex() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx(context_), digest.data(), &size);
  return hex(std::span(digest).first(size));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::optional<std::string> sha256_mismatch(std::span<const std::uint8_t> bytes, std::string_view expected) {
  auto actual = sha256_hex(bytes);
  if (actual == expected) return std::nullopt;
  return actual;
}

std::expected<std::string, runtime::IoError> sha256_of(const platform::process::StartableFile& file) {
  Sha256 h;
  std::vector<std::uint8_t> block(kHashBlockSize);
  std::uint64_t offset = 0;
  // A read may return less than a block, so the offset moves by the count returned and only a
  // count of zero means the end. When reads fill the block, a file of 2.5 MiB comes as 1, 1 and
  // 0.5 MiB, then zero at offset 2621440.
  for (;;) {
    auto got = file.read_at(offset, block);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return h.finish_hex();
    h.update(std::span(block).first(*got));
    offset += *got;
  }
}

bool exit_code_accepted(std::uint32_t code, const std::optional<std::vector<std::int32_t>>& valid_exit_codes) {
  if (!valid_exit_codes) return code == 0;
  if (valid_exit_codes->empty()) return true;
  // A list gives 0 no special place: {3010} refuses code 0. The cast wraps negative values, so -2
  // matches 4294967294.
  return std::any_of(valid_exit_codes->begin(), valid_exit_codes->end(),
                     [&](std::int32_t v) { return static_cast<std::uint32_t>(v) == code; });
}

std::string sanitize_path_component(std::string_view text) {
  if (text.empty()) return "dependency";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For "café 1" the two bytes of the accented letter give one '_' and the space gives another,
    // so the result is "caf__1".
    const char c = text[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    out += keep ? c : '_';
    // One '_' for a whole UTF-8 sequence: its continuation bytes go with it.
    if (static_cast<unsigned char>(c) >= 0xC0)
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::expected<void, InstallerRunError> run_installer(const InstallerRun& run) {
  using E = InstallerRunError;
  auto file = platform::process::StartableFile::open(run.installer_path);
  if (!file) return std::unexpected(E{E::Io{std::move(file.error())}});
  auto digest = sha256_of(*file);
  if (!digest) return std::unexpected(E{E::Io{std::move(digest.error())}});
  // This must stay ahead of shell_start, since nothing later looks at the digest again. The
  // computed text moves into the error for the caller to report.
  if (*digest != run.expected_hash) return std::unexpected(E{E::DigestMismatch{std::move(*digest)}});

  platform::process::ShellStartRequest request;
  if (!run.args.empty()) request.parameters = platform::process::join_windows_arguments(run.args);
  if (run.installer_path.has_parent_path() && !run.installer_path.parent_path().empty())
    request.working_directory = run.installer_path.parent_path();
  if (run.elevate) request.verb = "runas";
  request.hidden = true;
  request.environment = run.environment;
  auto started = platform::process::shell_start(*file, request);
  if (!started) {
    // A declined elevation prompt gets its own error, so callers can tell a user's refusal from a
    // start that failed.
    if (started.error().kind == platform::process::ShellStartError::Kind::Cancelled)
      return std::unexpected(E{E::ElevationCancelled{platform::process::kErrorCancelled}});
    return std::unexpected(E{E::Io{std::move(started.error().io)}});
  }
  auto code = started->wait();
  if (!code) return std::unexpected(E{E::Io{std::move(code.error())}});
  if (!exit_code_accepted(*code, run.valid_exit_codes)) return std::unexpected(E{E::UnexpectedExitCode{*code}});
  return {};
}

}  // namespace duskline::runtime_dependencies
