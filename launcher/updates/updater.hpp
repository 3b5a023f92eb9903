#pragma once
// The updater: fetches the update manifest, compares its version with the
// running one, downloads the installer it names, verifies the installer's
// Minisign signature against the built-in key and starts it. `Updater` is the
// interface the update commands use, so their rules run against a scripted
// one in tests; HttpsUpdater is the real one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::updates {

// A newer release than the running one, as the manifest describes it.
struct Update {
  std::string version;
  std::string current_version;
  std::string url;        // of the installer
  std::string signature;  // the Minisign signature file, base64-encoded
};

struct DownloadFailure {
  // True for the signature errors (signature or key not decodable, or the
  // signature does not verify); false for request, status and transfer errors.
  bool signature = false;
  std::string text;
};

// Each received chunk's length and the announced content length (0: none).
using DownloadProgress = std::function<void(std::uint64_t chunk, std::uint64_t content_length)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when the manifest offers no newer version. Blocking.
  virtual std::expected<std::optional<Update>, std::string> check() = 0;
  // The installer's bytes once their signature verified; `on_chunk` (may be
  // empty) hears of each chunk on the calling thread. Blocking.
  virtual std::expected<std::vector<std::uint8_t>, DownloadFailure> download(const Update& update,
                                                                             const DownloadProgress& on_chunk) = 0;
  // Starts the installer and ends the process (exit code 0); returns only
  // when the installer could not be started.
  virtual std::expected<void, std::string> install(const Update& update, std::span<const std::uint8_t> bytes) = 0;
};

// The endpoint text checked as an absolute https URL with a host; the error
// says what is wrong with it.
std::expected<std::string, std::string> update_endpoint(std::string_view text);

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;       // base64 of a Minisign public-key file
  std::string trusted_ca_file;  // empty: the system's authorities only
  std::string current_version;
  // Where the installer's owner-only folder is made.
  std::filesystem::path staging_parent;
  // Run once the installer has started, before the process ends: stops the agent.
  std::function<void()> before_exit;
  // Ends the process with exit code 0; the default flushes the standard
  // streams and exits at once, without running other threads' destructors.
  std::function<void()> end_process;
};

class HttpsUpdater final : public Updater {
 public:
  explicit HttpsUpdater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  std::expected<std::optional<Update>, std::string> check() override;
  std::expected<std::vector<std::uint8_t>, DownloadFailure> download(const Update& update,
                                                                     const DownloadProgress& on_chunk) override;
  std::expected<void, std::string> install(const Update& update, std::span<const std::uint8_t> bytes) override;

 private:
  UpdaterSettings settings_;
};

// Writes `bytes` as an owner-only executable into a new folder of mode 0700
// under `parent` and starts it in a session of its own. The error says what
// failed; the folder is removed again then.
std::expected<void, std::string> start_installer(const std::filesystem::path& parent,
                                                 std::span<const std::uint8_t> bytes);

}  // namespace launcher::updates
