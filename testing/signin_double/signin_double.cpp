/*
 * Starts a Python HTTPS server with a freshly created test certificate and talks to it through
 * files in the work directory: settings are written to one file, and received requests are read
 * from another.
 */
#include "testing/signin_double/signin_double.hpp"

#include <fstream>

namespace signin_double {

SigninDouble::SigninDouble(const std::filesystem::path& work_dir)
    : work_(work_dir),
      ca_(content_services::TestCertificateAuthority::create(work_dir, "Sign-in Double Test CA")) {
  process_ = content_services::BackgroundProcess::start(
      {"/usr/bin/python3", ORV_SOURCE_DIR "/testing/signin_double/signin_double.py", "--work", work_.string(),
       "--cert", ca_.server_cert.string(), "--key", ca_.server_key.string()},
      work_ / "signin_double.port");
  port_ = content_services::wait_for_reported_port(process_, work_ / "signin_double.port", "sign-in double");
}

std::string SigninDouble::api_base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }

void SigninDouble::control(const nlohmann::json& settings) const {
  // Replaces all earlier settings. The temporary stream closes at the end of the statement, so the
  // text has been handed over before the method returns.
  std::ofstream(work_ / "control.json") << settings.dump();
}

std::vector<nlohmann::json> SigninDouble::requests() const {
  std::vector<nlohmann::json> out;
  // If the file cannot be opened, the loop does not run and the list is empty.
  std::ifstream in(work_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace signin_double
