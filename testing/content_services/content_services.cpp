/*
 * Starts local servers as child processes for tests and talks to them through files, signals and
 * the curl command. BackgroundProcess owns one child by its pid, and the server classes hold one
 * each, so destroying a server ends its process. Constructors return only once the port accepts
 * connections and throw otherwise. The two Python servers report a port they bound themselves,
 * while nginx gets ports picked beforehand and is retried when it does not come up. Test
 * certificates come from a chain of openssl runs.
 */
#include "testing/content_services/content_services.hpp"

#include <sys/prctl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "testing/support/command.hpp"

namespace content_services {
namespace {
// Makes one real connection and closes it at once, so the probed server sees a client that sends
// nothing.
bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Turns a nonzero exit into an exception carrying the command's error output, so a chain of
// commands stops at the first failure.
void run_checked(const std::vector<std::string>& argv) {
  auto r = testing_support::run_command(argv);
  if (r.exit_code != 0) throw std::runtime_error(fmt::format("{} failed: {}", argv[0], r.err));
}
}  // namespace

void wait_for_port(std::uint16_t port, const std::string& what) {
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (can_connect(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(what + " did not start");
}

// Binds to port 0, which makes the kernel pick a free port, and reads the choice back with
// getsockname. The socket is closed before returning, so nothing reserves the port for the caller.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

BackgroundProcess BackgroundProcess::start(const std::vector<std::string>& argv,
                                           const std::optional<std::filesystem::path>& stdout_path) {
  // The pointers refer to the caller's strings, and the array is built before the fork: in a child
  // of a multithreaded process, allocating memory could block on a lock another thread held.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execvp finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child gets its own process group, so Ctrl-C in the terminal does not reach it directly.
  // The death signal fires when the thread that forked ends, so call start from a thread that
  // outlives the service. If execvp fails, _exit gives 127 without running the parent's exit
  // handlers or flushing its copied buffers.
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test that aborts must not leave its service running: it would hold
    // the test runner's output pipe open and stall the whole run.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (stdout_path) {
      const int fd = ::open(stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  BackgroundProcess p;
  p.pid_ = pid;
  return p;
}

bool BackgroundProcess::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so only a return equal to the pid
  // means it was reaped.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // A reaped pid may be reused by the system; forgetting it keeps a later stop from signalling a
  // stranger.
  pid_ = -1;
  return true;
}

std::uint16_t wait_for_reported_port(BackgroundProcess& process, const std::filesystem::path& stdout_file,
                                     const std::string& what) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Calling exited here also reaps a child that died early, so the wait ends at once instead of
  // running to the deadline.
  while (std::chrono::steady_clock::now() < until && !process.exited()) {
    std::ifstream in(stdout_file);
    std::string line;
    // The line is whole once its newline is there.
    if (std::getline(in, line) && !in.eof() && !line.empty()) {
      const auto port = static_cast<std::uint16_t>(std::stoi(line));
      // The printed line alone is not enough: the port must also accept a connection, and that
      // wait has its own 10 s limit.
      wait_for_port(port, what);
      return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(what + " did not start");
}

// Stops the process held so far before taking over the other one, since its pid would otherwise be
// lost. The source is left with -1, so its destructor does not stop the moved process.
BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// Asks with SIGTERM and polls 200 times at 10 ms, about 2 s, before SIGKILL and a blocking wait.
// Each path reaps the child and resets the pid, so a second call does nothing.
void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Works in three steps that depend on each other: a self-signed CA, a server key with a signing
// request, then the server certificate signed by that CA. The -nodes option leaves the keys
// unencrypted, so no passphrase is asked for. Certificates are valid for 2 days, so make them anew
// for each run.
TestCertificateAuthority TestCertificateAuthority::create(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  TestCertificateAuthority ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = (dir / "ca.key").string();
  const auto csr = (dir / "server.csr").string();
  const auto ext = dir / "server.ext";
  // The names go into an extension file handed to the signing step, because clients check the
  // alternative names and not just the subject. The temporary stream closes at the end of this
  // statement, so the file is complete before openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", ca_key, "-out", ca.ca_cert.string(), "-days", "2", "-subj", "/CN=" + name, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_checked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               ca.server_key.string(), "-out", csr, "-subj", "/CN=localhost"});
  run_checked({"openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_cert.string(), "-CAkey", ca_key,
               "-CAcreateserial", "-out", ca.server_cert.string(), "-days", "2", "-extfile", ext.string()});
  return ca;
}

NginxServer::NginxServer(const std::filesystem::path& root, const std::filesystem::path& work_dir,
                         std::optional<TlsFiles> tls, bool access_log, const std::string& slow_rate) {
  std::filesystem::create_directories(work_dir / "temp");
  const auto w = work_dir.string();
  // Made absolute because nginx resolves a relative root against its own prefix, which is the work
  // folder here.
  const auto r = std::filesystem::absolute(root).string();
  std::string log_lines = "  access_log off;\n";
  if (access_log) {
    access_log_ = work_dir / "access.log";
    bytes_log_ = work_dir / "bytes.log";
    log_lines = fmt::format("  log_format orv '$connection $server_protocol $request_method $uri $status';\n"
                            "  log_format orv_bytes '$uri $body_bytes_sent';\n"
                            "  access_log {} orv;\n  access_log {} orv_bytes;\n",
                            access_log_.string(), bytes_log_.string());
  }
  // The slash after the alias keeps the rest of the path intact: /slow/a.bin is read from a.bin in
  // the root.
  const std::string slow_lines =
      slow_rate.empty() ? std::string{} : fmt::format("    location /slow/ {{ alias {}/; limit_rate {}; }}\n", r, slow_rate);
  // nginx needs its ports in the configuration, so they are picked before
  // it starts and another test may bind one in between: nginx then exits
  // instead of writing its pid file (written once every listener is bound),
  // and it is tried again on other ports.
  const auto pid_file = work_dir / "nginx.pid";
  // A missing file sets the error code instead of throwing, and an empty one counts as not written
  // yet.
  const auto pid_written = [&pid_file] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(pid_file, ec);
    return !ec && size > 0;
  };
  for (int attempt = 1;; ++attempt) {
    http_port_ = free_port();
    https_port_ = tls ? free_port() : 0;
    std::string tls_lines;
    if (tls)
      tls_lines = fmt::format("    listen 127.0.0.1:{} ssl{};\n    ssl_certificate {};\n    ssl_certificate_key {};\n",
                              https_port_, tls->http2 ? " http2" : "", tls->cert.string(), tls->key.string());
    // With daemon and master process off, nginx stays the very process that was forked, so the
    // stored pid is the one to watch and signal. Temporary files go to the work folder, so no
    // system folder has to be writable.
    const auto conf = fmt::format(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid {w}/nginx.pid;\nerror_log {w}/error.log warn;\n"
        "events {{ worker_connections 512; }}\n"
        "http {{\n{log}  client_body_temp_path {w}/temp/body;\n  proxy_temp_path {w}/temp/proxy;\n"
        "  fastcgi_temp_path {w}/temp/fastcgi;\n  uwsgi_temp_path {w}/temp/uwsgi;\n  scgi_temp_path {w}/temp/scgi;\n"
        "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_requests 1000000;\n"
        "  server {{\n    listen 127.0.0.1:{port};\n{tls}    root {r};\n"
        "    location /norange/ {{ alias {r}/; max_ranges 0; }}\n{slow}  }}\n}}\n",
        fmt::arg("w", w), fmt::arg("port", http_port_), fmt::arg("tls", tls_lines), fmt::arg("r", r),
        fmt::arg("log", log_lines), fmt::arg("slow", slow_lines));
    std::ofstream(work_dir / "nginx.conf") << conf;
    // A pid file left by an earlier attempt or run would make this one look started.
    std::filesystem::remove(pid_file);
    process_ = BackgroundProcess::start({"/usr/sbin/nginx", "-p", w, "-e", w + "/error.log", "-c", w + "/nginx.conf"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_.exited() && !pid_written() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above can also end by timeout, so both conditions are tested again. A nginx that
    // hangs is stopped before the next attempt, and the fifth failure throws.
    if (process_.running() && pid_written()) break;
    process_.stop();
    if (attempt == 5) throw std::runtime_error("nginx did not start (see " + w + "/error.log)");
  }
  wait_for_port(http_port_, "nginx");
  if (tls) wait_for_port(https_port_, "nginx (TLS)");
}

// Without access logging the path is empty, the file does not open and the result is an empty
// list.
std::vector<std::string> NginxServer::access_log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(access_log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads pairs of URI and byte count split at whitespace, so URIs must hold no spaces. With the
// lines "/a/x 100" and "/b/y 50", the part "/a/" gives 100. Without access logging the total is 0.
std::uint64_t NginxServer::body_bytes(const std::string& part) const {
  std::uint64_t total = 0;
  std::ifstream in(bytes_log_);
  for (std::string uri, bytes; in >> uri >> bytes;)
    if (uri.find(part) != std::string::npos) total += std::stoull(bytes);
  return total;
}

// The path is appended directly after the port, so it must start with "/".
std::string NginxServer::http_url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", http_port_, path);
}
std::string NginxServer::https_url(const std::string& path) const {
  return fmt::format("https://localhost:{}{}", https_port_, path);
}

FaultServer::FaultServer(const std::filesystem::path& root, const std::filesystem::path& work_dir) {
  std::filesystem::create_directories(work_dir);
  const auto out = work_dir / "fault_server.port";
  process_ = BackgroundProcess::start(
      {"/usr/bin/python3", std::string(ORV_SOURCE_DIR) + "/testing/content_services/fault_server.py",
       std::filesystem::absolute(root).string()},
      out);
  port_ = wait_for_reported_port(process_, out, "fault server");
}

std::string FaultServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// The path follows the route name directly, so "/a" asks for /hits/a. A failed curl run gives -1,
// which keeps it apart from a true count of 0.
int FaultServer::hits(const std::string& path) const {
  auto r = testing_support::run_command({"curl", "-s", url("/hits" + path)});
  return r.exit_code == 0 ? std::stoi(r.out) : -1;
}

int FaultServer::hits_below(const std::string& prefix) const {
  auto r = testing_support::run_command({"curl", "-s", url("/hits-below" + prefix)});
  return r.exit_code == 0 ? std::stoi(r.out) : -1;
}

int FaultServer::head_hits(const std::string& path) const {
  auto r = testing_support::run_command({"curl", "-s", url("/head-hits" + path)});
  return r.exit_code == 0 ? std::stoi(r.out) : -1;
}

// The name is given without a leading slash, unlike the paths of the counters. Only the exact
// answer "ok" counts as success.
bool FaultServer::close_gate(const std::string& name) const {
  auto r = testing_support::run_command({"curl", "-s", url("/close/" + name)});
  return r.exit_code == 0 && r.out == "ok";
}

bool FaultServer::open_gate(const std::string& name) const {
  auto r = testing_support::run_command({"curl", "-s", url("/open/" + name)});
  return r.exit_code == 0 && r.out == "ok";
}

WireServer::WireServer(const std::filesystem::path& work_dir) : capture_(work_dir / "wire_capture.txt") {
  std::filesystem::create_directories(work_dir);
  // Removes the capture of an earlier run, so capture does not return old requests.
  std::filesystem::remove(capture_);
  const auto out = work_dir / "wire_server.port";
  // An old port file could be read before the child truncates it, giving the port of a server that
  // is gone.
  std::filesystem::remove(out);
  process_ = BackgroundProcess::start({"/usr/bin/python3",
                                       std::string(ORV_SOURCE_DIR) + "/testing/content_services/wire_server.py",
                                       std::filesystem::absolute(capture_).string()},
                                      out);
  port_ = wait_for_reported_port(process_, out, "wire server");
}

std::string WireServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// Reads the whole file anew on each call; the result is empty while the file does not exist.
std::string WireServer::capture() const {
  std::ifstream in(capture_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace content_services
