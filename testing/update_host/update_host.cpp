/*
 * Drives the minisign and base64 programs to make keys and signatures, and runs a Python HTTPS
 * server as a background process. Key pair and signature stay as files in the folder given to the
 * keys object, and signing needs the key that its constructor wrote there. The server object
 * creates its certificates first, starts the script with them, and waits for the port that its
 * URLs need. Script and object share the record file, which is how a test learns what was
 * requested.
 */
#include "testing/update_host/update_host.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/support/command.hpp"

namespace update_host {
namespace {

std::string base64_of(const std::filesystem::path& file) {
  // -w0 turns off line wrapping, so the result is a single line.
  const auto r = testing_support::run_command({"base64", "-w0", file.string()});
  if (r.exit_code != 0) throw std::runtime_error("base64 failed: " + r.err);
  return r.out;
}

}  // namespace

// -W makes a key without a password, so no prompt holds up the run.
MinisignKeys::MinisignKeys(const std::filesystem::path& dir) : dir_(dir) {
  const auto r = testing_support::run_command(
      {"minisign", "-G", "-W", "-p", (dir_ / "update.pub").string(), "-s", (dir_ / "update.key").string()});
  if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
}

std::string MinisignKeys::public_key_base64() const { return base64_of(dir_ / "update.pub"); }

std::string MinisignKeys::sign_base64(const std::filesystem::path& file, const std::string& trusted_comment,
                                      bool prehashed) const {
  // Each call reuses this one file; the returned text is a copy, so earlier signatures stay
  // usable.
  const auto signature = dir_ / "update.minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "update.key").string(), "-m", file.string(),
                                "-x", signature.string(), "-t", trusted_comment};
  // Inserting at index 2 puts the flag right after -S, ahead of the options that take values.
  if (!prehashed) argv.insert(argv.begin() + 2, "-l");
  const auto r = testing_support::run_command(argv);
  if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
  return base64_of(signature);
}

UpdateHost::UpdateHost(const std::filesystem::path& root, const std::filesystem::path& work_dir)
    : record_path_(work_dir / "update-host-requests.jsonl"),
      ca_(content_services::TestCertificateAuthority::create(work_dir, "Update Host Test CA")) {
  // The command line uses `record_path_` and `ca_`, so both must be initialized before the process
  // starts.
  process_ = content_services::BackgroundProcess::start(
      {"/usr/bin/python3", ORV_SOURCE_DIR "/testing/update_host/update_host.py", "--cert", ca_.server_cert.string(),
       "--key", ca_.server_key.string(), "--root", root.string(), "--record", record_path_.string()},
      work_dir / "update_host.port");
  port_ = content_services::wait_for_reported_port(process_, work_dir / "update_host.port", "update host");
}

// `path` goes in without a leading slash, since one is added here.
std::string UpdateHost::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// Reads the record anew on each call, one JSON object a line in file order; a file that cannot be
// opened gives an empty list.
std::vector<std::string> UpdateHost::requested_paths() const {
  std::vector<std::string> out;
  std::ifstream in(record_path_);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line)["path"]);
  return out;
}

std::filesystem::path installer_double() { return ORV_SOURCE_DIR "/testing/update_host/installer_double.py"; }

}  // namespace update_host
