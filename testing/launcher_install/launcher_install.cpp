/*
 * Builds a throwaway launcher folder on disk and runs the driver from it as a child process, so
 * that tests can talk to it in lines of text. LauncherInstall lays out the files and fills the
 * environment map; DriverProcess reads both when it spawns the child. After that, send and
 * read_line carry the two directions of the conversation over pipes, and close_input followed by
 * wait ends it. The destructor performs that ending itself if the test did not.
 */
#include "testing/launcher_install/launcher_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "testing/support/command.hpp"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

std::filesystem::path testing_file(const std::string& relative) { return fs::path(ORV_SOURCE_DIR) / "testing" / relative; }

LauncherInstall::LauncherInstall(const fs::path& agent, const std::optional<std::string>& config) {
  folder_ = root_ / "Orvalinde Launcher";
  runtime_dir_ = root_ / "run";
  fs::create_directories(folder_);
  fs::create_directories(runtime_dir_);
  // The XDG convention asks for a runtime directory open to its owner alone, whatever the umask
  // left.
  fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path driver = built_program("launcher_services_driver");
  std::error_code ec;
  // A symlink would not do: the driver finds itself through /proc/self/exe, which names the
  // resolved file and would show the build name instead.
  fs::create_hard_link(driver, launcher(), ec);
  if (ec) fs::copy_file(driver, launcher());
  fs::create_symlink(agent, folder_ / "duskline");
  if (config) write_file(folder_ / "launcher.config.json", *config);
  environment = {{"XDG_RUNTIME_DIR", runtime_dir_.string()},
                 {"LOCALAPPDATA", (root_ / "local").string()},
                 {"ProgramData", (root_ / "programdata").string()},
                 {"TEMP", (root_ / "tmp").string()}};
}

DriverProcess::DriverProcess(const LauncherInstall& install, const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 lose close-on-exec, while the original pipe ends close at exec. The
  // child so keeps no write end of its own input and can see it end after close_input.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const auto program = install.launcher().string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Inherited entries that the install overrides are dropped first, since with two entries of one
  // name a lookup may find the old one.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!install.environment.contains(name)) env_text.push_back(entry);
  }
  for (const auto& [name, value] : install.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

// Ending the input comes first, because the driver leaves its read loop only then; SIGKILL follows
// after 15 seconds, and the second wait reaps the killed child.
DriverProcess::~DriverProcess() {
  close_input();
  if (wait(std::chrono::seconds(15)) == -1) {
    kill_hard();
    wait(std::chrono::seconds(5));
  }
  if (out_ >= 0) ::close(out_);
}

void DriverProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the driver");
  }
}

// The limit covers the whole call, not each poll. Bytes after the newline stay in buffer_: reading
// "a\nb" returns "a" and keeps "b" until its newline arrives. End of output and read errors also
// give nothing.
std::optional<std::string> DriverProcess::read_line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      auto line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const auto n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void DriverProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int DriverProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Kept because a child can be reaped only once. Death by signal maps above 128, so SIGKILL
      // (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void DriverProcess::kill_hard() {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!status_) ::kill(pid_, SIGKILL);
}

}  // namespace testing_support
