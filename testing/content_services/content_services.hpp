#pragma once
// Local content endpoints for tests and benchmarks, started and stopped by
// the test itself on 127.0.0.1 with free ports:
//   - NginxServer: nginx serving a folder over HTTP and, with a certificate,
//     HTTPS. Paths under /norange/ are the same files with ranges ignored
//     (whole body, 200). Single ranges give 206, several multipart/byteranges.
//   - FaultServer: fault_server.py (404/503, slow headers, silent body,
//     reset mid-body, for the first k requests or after n multipart parts,
//     flipped byte, HEAD with and without a length, requests held at a
//     gate until the test opens it; single ranges
//     give 206, several multipart/byteranges; see the script's header).
//   - WireServer: wire_server.py, which records the requests it receives.
//   - TestCertificateAuthority: a CA and a server certificate for localhost
//     and 127.0.0.1, made with the openssl command at run time.
// Each object stops its process when it ends.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace content_services {

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port();

// Waits up to 10 s until something accepts connections on 127.0.0.1:`port`;
// throws "<what> did not start" otherwise.
void wait_for_port(std::uint16_t port, const std::string& what);

class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  // Starts argv; the child's standard output goes to `stdout_path` when given.
  static BackgroundProcess start(const std::vector<std::string>& argv,
                                 const std::optional<std::filesystem::path>& stdout_path = std::nullopt);
  BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  ~BackgroundProcess() { stop(); }
  void stop();
  bool running() const { return pid_ > 0; }
  // Reaps the child when it has ended; true then.
  bool exited();

 private:
  pid_t pid_ = -1;
};

// For a service that binds port 0 itself and prints the port it got on the
// first line of its standard output (sent to `stdout_file`): waits up to
// 10 s for that line and for the port to accept connections. Throws
// "<what> did not start" when the process ends first or time runs out.
// Unlike free_port(), no other test can take the port in between.
std::uint16_t wait_for_reported_port(BackgroundProcess& process, const std::filesystem::path& stdout_file,
                                     const std::string& what);

struct TestCertificateAuthority {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  // Creates the files in `dir`; `name` goes into the CA's subject.
  static TestCertificateAuthority create(const std::filesystem::path& dir, const std::string& name = "Test CA");
};

struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
  bool http2 = false;  // the TLS listener offers HTTP/2 (ALPN "h2")
};

class NginxServer {
 public:
  // Throws std::runtime_error when nginx does not come up. With
  // `access_log`, every request is logged to access_log_path() as
  // "<connection serial> <protocol> <method> <uri> <status>", and the body
  // bytes of each answer are counted (body_bytes). With `slow_rate` (an
  // nginx limit_rate value such as "2m"), paths under /slow/ are the same
  // files sent at most that fast on each connection.
  NginxServer(const std::filesystem::path& root, const std::filesystem::path& work_dir,
              std::optional<TlsFiles> tls = std::nullopt, bool access_log = false, const std::string& slow_rate = {});
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  std::string http_url(const std::string& path) const;
  std::string https_url(const std::string& path) const;  // host "localhost"
  const std::filesystem::path& access_log_path() const { return access_log_; }
  // The access log's lines so far (nginx writes each when its request ends).
  std::vector<std::string> access_log_lines() const;
  // The body bytes sent so far for requests whose URI holds `part` (a
  // request is logged when it ends, an interrupted one with what it sent).
  std::uint64_t body_bytes(const std::string& part) const;

 private:
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::filesystem::path access_log_;
  std::filesystem::path bytes_log_;
  BackgroundProcess process_;
};

class FaultServer {
 public:
  FaultServer(const std::filesystem::path& root, const std::filesystem::path& work_dir);
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // GET requests seen for `path` (as in the URL, from its leading "/").
  int hits(const std::string& path) const;
  // HEAD requests seen for `path`.
  int head_hits(const std::string& path) const;
  // GET requests seen for all paths that start with `prefix`, together.
  int hits_below(const std::string& prefix) const;
  // Closes or opens the gate `name` of the /gate/<name>/ paths (a closed
  // gate holds their requests); false when the server did not answer.
  bool close_gate(const std::string& name) const;
  bool open_gate(const std::string& name) const;

 private:
  std::uint16_t port_ = 0;
  BackgroundProcess process_;
};

// wire_server.py: records every request it receives (headers, connection)
// in a capture file; serves pattern bytes with single ranges, redirects and
// a slow body. See the script's header for the paths.
class WireServer {
 public:
  explicit WireServer(const std::filesystem::path& work_dir);
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // What the capture file holds now.
  std::string capture() const;
  // Byte i of every /bytes/ and /trickle/ body.
  static std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7) % 251); }

 private:
  std::uint16_t port_ = 0;
  std::filesystem::path capture_;
  BackgroundProcess process_;
};

}  // namespace content_services
