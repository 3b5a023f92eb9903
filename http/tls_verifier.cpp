/*
 * Decides whether a server's certificate chain is accepted, trying the bundled roots before the
 * operating system's store. create() fills both stores, configure() hooks the verifier into an
 * SSL_CTX, and during each handshake OpenSSL calls cert_verify_callback, which hands the chain and
 * requested server name to verify(). The stores are filled before create() returns and not
 * replaced afterwards; the atomic reported_ flag limits the system-only notice to one per
 * verifier.
 */
#include "http/tls_verifier.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "http/bundled_roots.hpp"
#include "runtime/log.hpp"

namespace http_client {
namespace {
// TLS 1.3 suites have their own OpenSSL call, separate from the cipher list for TLS 1.2, so
// configure() must set both.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

int verify_with(X509_STORE* store, X509* leaf, STACK_OF(X509)* intermediates, const char* server_name) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (!ctx) return X509_V_ERR_OUT_OF_MEM;
  // Stays in place if the context cannot be initialised, so that failure is never returned as
  // X509_V_OK.
  int error = X509_V_ERR_UNSPECIFIED;
  if (X509_STORE_CTX_init(ctx, store, leaf, intermediates) == 1) {
    X509_STORE_CTX_set_default(ctx, "ssl_server");
    if (server_name && *server_name) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), server_name, 0);
    error = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    // A successful return can still leave an error recorded in the context; that counts as a
    // failure here.
    if (error == X509_V_OK && X509_STORE_CTX_get_error(ctx) != X509_V_OK) error = X509_STORE_CTX_get_error(ctx);
  }
  X509_STORE_CTX_free(ctx);
  return error;
}

int cert_verify_callback(X509_STORE_CTX* ctx, void* arg) {
  auto* verifier = static_cast<TlsVerifier*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* server_name = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  const int error = verifier->verify(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx), server_name);
  // The error must be stored in the context as well as signalled by the return value, since
  // OpenSSL takes the connection's verify result from there.
  X509_STORE_CTX_set_error(ctx, error);
  return error == X509_V_OK ? 1 : 0;
}
}  // namespace

std::expected<std::shared_ptr<TlsVerifier>, std::string> TlsVerifier::create(
    const std::optional<std::filesystem::path>& os_store_file,
    const std::optional<std::filesystem::path>& bundled_roots_file) {
  // Owned from the start, so each early return below frees the stores through the destructor.
  std::shared_ptr<TlsVerifier> v(new TlsVerifier());
  v->bundled_ = X509_STORE_new();
  v->operating_system_ = X509_STORE_new();
  if (!v->bundled_ || !v->operating_system_) return std::unexpected(std::string("cannot allocate trust stores"));
  if (bundled_roots_file) {
    // For a file the count only marks that loading worked: a file with five certificates still
    // gives 1.
    if (X509_STORE_load_file(v->bundled_, bundled_roots_file->c_str()) == 1) v->bundled_count_ = 1;
  }
  // Entries that cannot be parsed or added are skipped: with three entries and one unreadable, the
  // count is 2 and creation goes on.
  for (std::size_t i = 0; !bundled_roots_file && i < kBundledRootCount; ++i) {
    BIO* bio = BIO_new_mem_buf(kBundledRoots[i], -1);
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) continue;
    if (X509_STORE_add_cert(v->bundled_, cert) == 1) ++v->bundled_count_;
    // The store holds its own reference, so this one is released whether or not the add succeeded.
    X509_free(cert);
  }
  // OpenSSL's error queue belongs to the thread; entries left by skipped certificates could be
  // mistaken for errors of a later TLS call.
  ERR_clear_error();
  if (v->bundled_count_ == 0) return std::unexpected(std::string("no compiled-in root certificate could be read"));
  const bool os_ok = os_store_file ? X509_STORE_load_file(v->operating_system_, os_store_file->c_str()) == 1
                                   : X509_STORE_set_default_paths(v->operating_system_) == 1;
  ERR_clear_error();
  if (!os_ok) {
    // An unreadable system store only narrows trust to the compiled-in roots.
    runtime::log::warn("patcher_download::http::bundled_roots_first_verifier", "operating system trust store unavailable",
                       {runtime::log::field("path", os_store_file ? os_store_file->string() : std::string("default"))});
  }
  return v;
}

TlsVerifier::~TlsVerifier() {
  X509_STORE_free(bundled_);
  X509_STORE_free(operating_system_);
}

bool TlsVerifier::configure(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) return false;
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) return false;
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return false;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Replaces OpenSSL's built-in chain verification. The context keeps a bare pointer to this
  // object, so the verifier must outlive the connections made from it.
  SSL_CTX_set_cert_verify_callback(ctx, cert_verify_callback, this);
  return true;
}

// When both stores reject the chain, the caller gets the system store's error; the bundled one is
// logged only if the system store accepts.
int TlsVerifier::verify(X509* leaf, STACK_OF(X509)* intermediates, const char* server_name) {
  const int bundled_error = verify_with(bundled_, leaf, intermediates, server_name);
  if (bundled_error == X509_V_OK) return X509_V_OK;
  const int os_error = verify_with(operating_system_, leaf, intermediates, server_name);
  if (os_error != X509_V_OK) return os_error;
  // The exchange lets just one of several concurrent handshakes write the notice.
  if (!reported_.exchange(true)) {
    runtime::log::info("patcher_download::http::bundled_roots_first_verifier",
                       "server certificate is trusted by the operating system only, so traffic is probably being "
                       "inspected on this machine",
                       {runtime::log::field("server_name", server_name ? server_name : ""),
                        runtime::log::field("bundled_error", X509_verify_cert_error_string(bundled_error))});
  }
  return X509_V_OK;
}

}  // namespace http_client
