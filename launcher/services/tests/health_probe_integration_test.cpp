#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "launcher/services/linux/linux_service_environment.hpp"
#include "testing/launcher_install/launcher_install.hpp"

namespace {

using namespace std::chrono_literals;

// The health double as a child with its output on a pipe.
class HealthDouble {
 public:
  HealthDouble(int status, double delay)
      : child_(start(status, delay)) {
    port_ = std::atoi(next_line().c_str());
  }
  static platform::process::Child start(int status, double delay) {
    platform::process::SpawnOptions options;
    options.program = testing_support::testing_file("launcher_install/health_double.py");
    options.args = {std::to_string(status), std::to_string(delay)};
    options.pipe_stdout = true;
    return std::move(*platform::process::spawn(options));
  }
  ~HealthDouble() {
    (void)child_.kill();
    (void)child_.wait_for(5000ms);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string next_line() {
    std::string line;
    char c = 0;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  platform::process::Child child_;
  int port_ = 0;
};

TEST(HealthProbe, TwoHundredsAreHealthyAndTheBaseLosesItsSlashes) {
  HealthDouble server(204, 0);
  EXPECT_TRUE(launcher::services::probe_health(server.base() + "///", "tok", 2000ms));
  EXPECT_EQ(server.next_line(), "/v1/health Bearer tok");
}

TEST(HealthProbe, OtherStatusesSlowAnswersAndNoServerAreNot) {
  {
    HealthDouble server(503, 0);
    EXPECT_FALSE(launcher::services::probe_health(server.base(), "tok", 2000ms));
  }
  {
    HealthDouble server(200, 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(launcher::services::probe_health(server.base(), "tok", 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
  }
  EXPECT_FALSE(launcher::services::probe_health("http://127.0.0.1:1", "tok", 2000ms));
}

// The launcher stops its runtime and ends the environment while a check may
// still be probing: the environment's end waits for the probe, which gives up
// after 2 s, before the runtime it resumes is gone.
TEST(HealthProbe, AnEnvironmentEndingDuringAProbeWaitsForIt) {
  HealthDouble server(200, 3);
  auto io = std::make_unique<boost::asio::io_context>();
  auto environment = std::make_unique<launcher::services::LinuxServiceEnvironment>(*io, "/bin/false", "");
  boost::asio::co_spawn(*io, environment->check_health(server.base(), "tok"), boost::asio::detached);
  std::thread runner([&] { io->run_for(10s); });
  EXPECT_EQ(server.next_line(), "/v1/health Bearer tok");  // the probe is waiting for the answer
  io->stop();
  runner.join();
  const auto ending = std::chrono::steady_clock::now();
  environment.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - ending, 1s);
  io.reset();
}

}  // namespace
