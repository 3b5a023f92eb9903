#pragma once
// Server-certificate verification: the compiled-in public roots first, then
// the operating system's store. A server trusted only by the system store is
// accepted and reported once per client configuration, since on a machine
// whose traffic is inspected that is the usual cause.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace http_client {

class TlsVerifier {
 public:
  // Fails (with a text) when no trust store can be built.
  static std::expected<std::shared_ptr<TlsVerifier>, std::string> create(
      const std::optional<std::filesystem::path>& os_store_file,
      const std::optional<std::filesystem::path>& bundled_roots_file = std::nullopt);
  ~TlsVerifier();
  TlsVerifier(const TlsVerifier&) = delete;
  TlsVerifier& operator=(const TlsVerifier&) = delete;

  // Installs the protocol policy and this verifier on a new SSL_CTX.
  bool configure(SSL_CTX* ctx);

  // Verifies a presented chain; the X509 error code (X509_V_OK on success).
  int verify(X509* leaf, STACK_OF(X509)* intermediates, const char* server_name);

  bool reported_operating_system_trust() const { return reported_.load(); }
  std::size_t bundled_root_count() const { return bundled_count_; }

 private:
  TlsVerifier() = default;
  std::string debug_string() const;

  X509_STORE* bundled_ = nullptr;
  X509_STORE* operating_system_ = nullptr;
  std::size_t bundled_count_ = 0;
  std::atomic<bool> reported_{false};
};

}  // namespace http_client
