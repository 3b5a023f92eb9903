/*
 * Runs a Python HTTP server as a child process and steers it from C++ tests. The constructor waits
 * until the child has reported its port through a file in the work directory, and the other
 * methods build their addresses from that port. Settings and queries go through curl to control
 * paths on the server; a setting that is refused becomes an exception.
 */
#include "testing/registry_double/registry_double.hpp"

#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/support/command.hpp"

namespace registry_double {

// Returns as soon as a positive port can be read, polling every 10 milliseconds for up to 10
// seconds, and throws after that.
RegistryDouble::RegistryDouble(const std::filesystem::path& work_dir) {
  const auto port_file = work_dir / "registry_double.port";
  const std::string script = std::string(ORV_SOURCE_DIR) + "/testing/registry_double/registry_double.py";
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that aborts must not leave its double running: it would hold
    // the test runner's output pipe open and stall the whole run.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), port_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Opened anew on each round, because the file may not exist or may still be empty; the
    // extraction then fails and the loop tries again.
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) {
      port_ = static_cast<std::uint16_t>(port);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("registry double did not start");
}

// Waiting after the signal reaps the child, so no zombie process is left behind.
RegistryDouble::~RegistryDouble() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string RegistryDouble::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void RegistryDouble::script(const std::vector<Answer>& answers) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : answers) list.push_back({{"status", a.status}, {"body", a.body}, {"gzip", a.gzip}});
  // The -f option makes curl exit with an error on HTTP status 400 and above, so a refusal by the
  // server shows in the exit code.
  auto r = testing_support::run_command({"curl", "-sf", "-X", "POST", "--data-binary", list.dump(), base_url() + "/_script"});
  if (r.exit_code != 0) throw std::runtime_error("registry double did not take the script");
}

void RegistryDouble::catalogue(const std::string& catalogue_json) const {
  auto r = testing_support::run_command({"curl", "-sf", "-X", "POST", "--data-binary", catalogue_json, base_url() + "/_catalogue"});
  if (r.exit_code != 0) throw std::runtime_error("registry double did not take the catalogue");
}

std::string RegistryDouble::requests() const {
  return testing_support::run_command({"curl", "-sf", base_url() + "/_requests"}).out;
}

std::size_t RegistryDouble::count(std::string_view method, std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : nlohmann::json::parse(requests())) {
    const auto target = r.at("path").get<std::string>();
    // Cuts the query before comparing: "/items?page=2" counts as "/items". Without a question mark
    // find gives npos and substr keeps the whole text.
    if (r.at("method") == method && std::string_view(target).substr(0, target.find('?')) == path) ++n;
  }
  return n;
}

void RegistryDouble::hold(std::string_view path, bool held) const {
  const nlohmann::json order{{"path", path}, {"held", held}};
  auto r = testing_support::run_command({"curl", "-sf", "-X", "POST", "--data-binary", order.dump(), base_url() + "/_hold"});
  if (r.exit_code != 0) throw std::runtime_error("registry double did not take the hold");
}

}  // namespace registry_double
