#pragma once
// The sign-in service's double (signin_double.py) over HTTPS on a free
// loopback port, with a certificate of its own test authority, for C++
// tests. control() scripts its answers; requests() gives what it was sent.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/content_services/content_services.hpp"

namespace signin_double {

class SigninDouble {
 public:
  // Throws std::runtime_error when it does not come up.
  explicit SigninDouble(const std::filesystem::path& work_dir);
  // "https://127.0.0.1:<port>/api"
  std::string api_base() const;
  const std::filesystem::path& ca_file() const { return ca_.ca_cert; }
  // The settings of control.json (see the script).
  void control(const nlohmann::json& settings) const;
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path work_;
  content_services::TestCertificateAuthority ca_;
  std::uint16_t port_ = 0;
  content_services::BackgroundProcess process_;
};

}  // namespace signin_double
