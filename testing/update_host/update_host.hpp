#pragma once
// Test tooling for the launcher's self-update:
//   - MinisignKeys: a key pair made by the minisign program for one test,
//     the public key as the launcher carries it (one base64 line) and
//     signatures as the update manifest carries them (base64 of the file).
//   - UpdateHost: update_host.py over HTTPS on a free loopback port with a
//     certificate of its own test authority; see the script for its paths.
// Nothing of it is kept in the repository: keys and certificates are made
// at run time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/content_services/content_services.hpp"

namespace update_host {

class MinisignKeys {
 public:
  // Throws std::runtime_error when minisign fails.
  explicit MinisignKeys(const std::filesystem::path& dir);
  std::string public_key_base64() const;
  // The signature file of `file`, base64-encoded; `prehashed` picks the
  // BLAKE2b form ("ED") over the original one ("Ed").
  std::string sign_base64(const std::filesystem::path& file, const std::string& trusted_comment,
                          bool prehashed = true) const;

 private:
  std::filesystem::path dir_;
};

class UpdateHost {
 public:
  // Serves the files of `root`; throws std::runtime_error when it does not come up.
  UpdateHost(const std::filesystem::path& root, const std::filesystem::path& work_dir);
  // "https://127.0.0.1:<port>/<path>"
  std::string url(const std::string& path) const;
  // The authority to trust for its certificate.
  const std::filesystem::path& ca_file() const { return ca_.ca_cert; }
  std::vector<std::string> requested_paths() const;

 private:
  std::filesystem::path record_path_;
  content_services::TestCertificateAuthority ca_;
  std::uint16_t port_ = 0;
  content_services::BackgroundProcess process_;
};

// The source tree's installer double (installer_double.py).
std::filesystem::path installer_double();

}  // namespace update_host
