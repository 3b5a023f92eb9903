/*
 * Starts the agent and helper processes on Linux, waits for them, and talks to the agent over
 * plain loopback sockets. AgentProcess spawns the program, learns the port from the URL file it
 * writes, and collects its output and exit status. ApiClient writes a request by hand on a fresh
 * connection, and read_response gathers bytes until the parser accepts them as an answer. Waiting
 * is done by polling against a steady clock, so each wait ends by its limit. An empty Response
 * means that no usable answer arrived.
 */
#include "testing/agent_client/agent_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/ascii.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace agent_client {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (runtime::ascii::equals_ci(n, name)) return true;
  return false;
}

// Parses a complete answer in `data`; nothing while more bytes are needed.
std::optional<Response> parse(const std::string& data, bool at_end) {
  const auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  Response r;
  std::size_t line_end = data.find("\r\n");
  const std::string status_line = data.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code sits at offset 9, and 12 characters are the least that hold it.
  if (status_line.size() >= 12) r.status = std::atoi(status_line.substr(9, 3).c_str());
  std::size_t pos = line_end + 2;
  while (pos < head_end) {
    const auto end = data.find("\r\n", pos);
    const auto line = data.substr(pos, end - pos);
    const auto colon = line.find(':');
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  const std::string rest = data.substr(head_end + 4);
  // A declared length settles the end of the body, so the answer can be returned while the
  // connection is still open. Bytes beyond it are ignored.
  if (auto length = r.header("content-length")) {
    const auto n = std::stoull(*length);
    if (rest.size() < n) return std::nullopt;
    r.body = rest.substr(0, n);
    return r;
  }
  // With no length the body runs until the peer closes, so more data may follow until then. It is
  // kept as received; chunked framing isn't decoded.
  if (!at_end) return std::nullopt;
  r.body = rest;
  return r;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (runtime::ascii::equals_ci(n, name)) return v;
  return std::nullopt;
}

// The child gets exactly the given environment and inherits none of the parent's. The first
// argument must be a path, since execve doesn't search PATH. Standard output and error share one
// file, emptied at each start. If the program can't be run, the child exits with 127, which the
// parent sees as an ordinary exit code.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    // execve finds the end of both arrays by a null pointer.
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  do {
    int status = 0;
    // Death by a signal is reported as in a shell: SIGKILL, 9, gives 137. A success also reaps the
    // child, so a second call for the same pid would run to its limit and find nothing.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The status is checked before the first sleep, so a limit of 0 ms still gives one real check.
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < until);
  return std::nullopt;
}

StandInLauncher::StandInLauncher(const fs::path& dir, const std::string& image, const std::string& seconds) {
  const auto path = dir / image;
  // The process image takes the name of the file it was started from, so a copy of sleep shows up
  // under the wanted name and simply stays alive.
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  pid_ = spawn({path.string(), seconds}, {}, dir / (image + ".err"));
  // Until execve has run, the link still names the parent's program. Waiting here keeps a caller
  // from looking up the pid too early; it gives up after 400 rounds of 5 ms, about two seconds.
  for (int i = 0; i < 400 && fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe").filename() != image; ++i)
    std::this_thread::sleep_for(5ms);
}

void StandInLauncher::stop() {
  // Makes a second call harmless. Passing the -1 on to kill would signal every process the user
  // may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

AgentProcess::AgentProcess(const fs::path& dir, pid_t launcher, AgentOptions options)
    : dir_(dir), options_(std::move(options)) {
  std::vector<std::string> argv{testing_support::built_program("duskline")};
  // Reads the member because the parameter has been moved from. Custom arguments replace the
  // default ones entirely, including the launcher pid and the URL file that wait_ready looks for.
  if (options_.args.empty()) {
    argv.insert(argv.end(), {"--launcher-pid", std::to_string(launcher), "--url-file", (dir / "u.json").string()});
  } else {
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  }
  std::vector<std::string> env{"ProgramData=" + (dir / "pd").string(), "LOCALAPPDATA=" + (dir / "local").string(),
                               "DUSKLINE_WORKER_THREADS=2", "PATH=/usr/bin:/bin", "DUSKLINE_TOKEN=" + options_.token};
  env.insert(env.end(), options_.extra_env.begin(), options_.extra_env.end());
  // The built-in collector is an outside host: unless the test names one,
  // uploads go to a loopback port where nothing listens.
  const std::string collector = "DUSKLINE_LOG_COLLECTOR_URL=";
  if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(collector); }))
    env.push_back(collector + "http://127.0.0.1:9");
  pid_ = spawn(argv, env, dir / "agent.err");
}

AgentProcess::~AgentProcess() {
  // A stored status means the process was already reaped, and its pid may by now belong to another
  // one.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::uint16_t> AgentProcess::wait_ready(std::chrono::milliseconds limit) {
  const auto url_file = dir_ / "u.json";
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (fs::exists(url_file)) {
      const auto text = testing_support::read_file(url_file);
      // The file may be seen half written. Parsing without exceptions turns that into a discarded
      // value, and the next round reads it again.
      const auto json = nlohmann::json::parse(text, nullptr, false);
      if (!json.is_discarded()) {
        const auto base = json["api_base_url"].get<std::string>();
        port_ = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
        return port_;
      }
    }
    // An agent that has exited will never become ready, so this ends the wait early. The exit
    // status is kept for later calls.
    if (wait(0ms)) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::optional<int> AgentProcess::wait(std::chrono::milliseconds limit) {
  // Caching is required, since the system hands out an exit status once.
  if (!status_) status_ = wait_exit(pid_, limit);
  return status_;
}

void AgentProcess::signal(int sig) const { ::kill(pid_, sig); }

// Puts the captured output first, then the files under the local data folder in whatever order the
// directory walk gives.
std::string AgentProcess::log() const {
  std::string out = testing_support::read_file(dir_ / "agent.err");
  if (fs::exists(dir_ / "local"))
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "local"))
      if (e.is_regular_file()) out += testing_support::read_file(e.path());
  return out;
}

std::uint64_t AgentProcess::resident_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

int connect_to(std::uint16_t port) {
  // Close-on-exec keeps programs spawned later from holding the connection open. On success the
  // caller owns the descriptor and must close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Response read_response(int fd, std::chrono::milliseconds limit) {
  std::string data;
  const auto until = Clock::now() + limit;
  char buf[16384];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // The remaining time can round down to 0 or turn negative, and poll takes a negative timeout
    // as endless, hence the minimum of 1 ms.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // The peer closed or the read failed, so this is the last chance to accept a body without a
      // length. One shorter than its declared length is still refused.
      if (auto r = parse(data, true)) return *r;
      return {};
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (auto r = parse(data, false)) return *r;
  }
  return {};
}

bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) return false;
    // Pending data is read and thrown away, because the close shows up after it. A reset counts as
    // closed too.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

Response ApiClient::request(const std::string& method, const std::string& target, Headers headers,
                            const std::string& body) const {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  // Defaults step back for headers the caller supplies, so a test can send its own token, host or
  // a deliberately different length.
  if (!has_header(headers, "host")) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  if (!has_header(headers, "authorization")) text += "Authorization: Bearer " + token_ + "\r\n";
  if (!body.empty() && !has_header(headers, "content-length") && !has_header(headers, "transfer-encoding"))
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [n, v] : headers) text += n + ": " + v + "\r\n";
  // Asking for the close lets an answer without a length come to its end instead of running into
  // the time limit.
  text += "Connection: close\r\n\r\n";
  return raw(text + body);
}

Response ApiClient::raw(const std::string& bytes) const {
  const int fd = connect_to(port_);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take part of the data, so the loop continues from the offset. The flag turns a
    // broken connection into an error return instead of a SIGPIPE that would end the process.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the agent may answer and close before it has read everything
    sent += static_cast<std::size_t>(n);
  }
  auto r = read_response(fd);
  ::close(fd);
  return r;
}

}  // namespace agent_client
