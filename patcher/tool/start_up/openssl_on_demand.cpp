// OpenSSL for the developer tools (patcher_tool, agent_tool), loaded on first
// use. libcrypto and libssl are the costliest libraries a tool would start
// with (several milliseconds of mapping and relocating on every run), and many
// runs never call them: a BLAKE3 chunk listing, a manifest dump. These
// definitions stand in for the OpenSSL functions our libraries call; the tools
// are linked with --as-needed, so neither library is one of their start-up
// libraries, and the
// first call loads the same system library the linker would have named and
// forwards every call to it. libcurl, when it is loaded, shares that one
// instance (the same soname), so the TLS contexts it creates and the calls
// that configure them meet in the same library.
//
// Every definition here is hidden: the tool's own code binds to it, while the
// libraries loaded later keep calling OpenSSL directly.
//
// A library that cannot be loaded ends the process with the reason on
// standard error and status 1, as the loader would have refused to start the
// tool without it: these functions have no failure result their callers
// could tell from a real one.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#pragma GCC visibility push(hidden)
#include <openssl/bio.h>
#include <openssl/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace {

enum class Library { crypto, ssl };

[[noreturn]] void give_up(const char* what, const char* name, const char* why) {
  std::fprintf(stderr, "Failed to load OpenSSL (%s %s)\n%s\n", what, name, why != nullptr ? why : "unknown error");
  std::fflush(stderr);
  std::_Exit(1);
}

void* open_library(const char* soname) {
  // The library stays loaded for the life of the process.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) give_up("library", soname, dlerror());
  return lib;
}

void* library(Library which) {
  // Loaded once, on the first call from any thread; never changes after.
  if (which == Library::ssl) {
    static void* const ssl = open_library("libssl.so.3");
    return ssl;
  }
  static void* const crypto = open_library("libcrypto.so.3");
  return crypto;
}

template <class F>
F resolve(Library which, const char* name) {
  void* lib = library(which);
  dlerror();
  void* f = dlsym(lib, name);
  if (f == nullptr) give_up("function", name, dlerror());
  return reinterpret_cast<F>(f);
}

}  // namespace

// Each stand-in has the prototype of the header's declaration (the compiler
// checks them against each other) and looks its target up on its first call.
#define ORV_FORWARD(lib, ret, name, params, args)                                        \
  extern "C" ret name params {                                                           \
    static const auto real = resolve<decltype(&::name)>(Library::lib, #name);           \
    return real args;                                                                    \
  }

// libssl
ORV_FORWARD(ssl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
ORV_FORWARD(ssl, void, SSL_CTX_set_cert_verify_callback, (SSL_CTX * ctx, int (*cb)(X509_STORE_CTX*, void*), void* arg),
            (ctx, cb, arg))
ORV_FORWARD(ssl, int, SSL_CTX_set_cipher_list, (SSL_CTX * ctx, const char* str), (ctx, str))
ORV_FORWARD(ssl, int, SSL_CTX_set_ciphersuites, (SSL_CTX * ctx, const char* str), (ctx, str))
ORV_FORWARD(ssl, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
ORV_FORWARD(ssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
ORV_FORWARD(ssl, const char*, SSL_get_servername, (const SSL* s, const int type), (s, type))

// libcrypto
ORV_FORWARD(crypto, int, BIO_free, (BIO * a), (a))
ORV_FORWARD(crypto, BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
ORV_FORWARD(crypto, int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
ORV_FORWARD(crypto, void, ERR_clear_error, (void), ())
ORV_FORWARD(crypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
ORV_FORWARD(crypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
ORV_FORWARD(crypto, int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX * c, int pad), (c, pad))
ORV_FORWARD(crypto, int, EVP_DecryptInit_ex,
            (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key, const unsigned char* iv),
            (ctx, cipher, impl, key, iv))
ORV_FORWARD(crypto, int, EVP_DecryptUpdate,
            (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
            (ctx, out, outl, in, inl))
ORV_FORWARD(crypto, int, EVP_Digest,
            (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),
            (data, count, md, size, type, impl))
ORV_FORWARD(crypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
ORV_FORWARD(crypto, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
ORV_FORWARD(crypto, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
ORV_FORWARD(crypto, int, EVP_DigestVerify,
            (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs, size_t tbslen),
            (ctx, sigret, siglen, tbs, tbslen))
ORV_FORWARD(crypto, int, EVP_DigestVerifyInit,
            (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
            (ctx, pctx, type, e, pkey))
ORV_FORWARD(crypto, void, EVP_MAC_CTX_free, (EVP_MAC_CTX * ctx), (ctx))
ORV_FORWARD(crypto, EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC * mac), (mac))
ORV_FORWARD(crypto, EVP_MAC*, EVP_MAC_fetch, (OSSL_LIB_CTX * libctx, const char* algorithm, const char* properties),
            (libctx, algorithm, properties))
ORV_FORWARD(crypto, int, EVP_MAC_final, (EVP_MAC_CTX * ctx, unsigned char* out, size_t* outl, size_t outsize),
            (ctx, out, outl, outsize))
ORV_FORWARD(crypto, void, EVP_MAC_free, (EVP_MAC * mac), (mac))
ORV_FORWARD(crypto, int, EVP_MAC_init,
            (EVP_MAC_CTX * ctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]),
            (ctx, key, keylen, params))
ORV_FORWARD(crypto, int, EVP_MAC_update, (EVP_MAC_CTX * ctx, const unsigned char* data, size_t datalen),
            (ctx, data, datalen))
ORV_FORWARD(crypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
ORV_FORWARD(crypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
ORV_FORWARD(crypto, int, EVP_PKEY_CTX_set_rsa_padding, (EVP_PKEY_CTX * ctx, int pad_mode), (ctx, pad_mode))
ORV_FORWARD(crypto, void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
ORV_FORWARD(crypto, int, EVP_PKEY_get_bits, (const EVP_PKEY* pkey), (pkey))
ORV_FORWARD(crypto, int, EVP_PKEY_get_size, (const EVP_PKEY* pkey), (pkey))
ORV_FORWARD(crypto, const EVP_CIPHER*, EVP_aes_256_ecb, (void), ())
ORV_FORWARD(crypto, const EVP_MD*, EVP_sha256, (void), ())
ORV_FORWARD(crypto, const EVP_MD*, EVP_sha512, (void), ())
ORV_FORWARD(crypto, void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
ORV_FORWARD(crypto, OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())
ORV_FORWARD(crypto, OSSL_PARAM, OSSL_PARAM_construct_size_t, (const char* key, size_t* buf), (key, buf))
ORV_FORWARD(crypto, OSSL_PARAM, OSSL_PARAM_construct_uint, (const char* key, unsigned int* buf), (key, buf))
ORV_FORWARD(crypto, X509*, PEM_read_bio_X509, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))
ORV_FORWARD(crypto, int, PKCS5_PBKDF2_HMAC,
            (const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter, const EVP_MD* digest,
             int keylen, unsigned char* out),
            (pass, passlen, salt, saltlen, iter, digest, keylen, out))
ORV_FORWARD(crypto, unsigned char*, SHA1, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))
ORV_FORWARD(crypto, void, X509_STORE_CTX_free, (X509_STORE_CTX * ctx), (ctx))
ORV_FORWARD(crypto, X509*, X509_STORE_CTX_get0_cert, (const X509_STORE_CTX* ctx), (ctx))
ORV_FORWARD(crypto, X509_VERIFY_PARAM*, X509_STORE_CTX_get0_param, (const X509_STORE_CTX* ctx), (ctx))
ORV_FORWARD(crypto, STACK_OF(X509)*, X509_STORE_CTX_get0_untrusted, (const X509_STORE_CTX* ctx), (ctx))
ORV_FORWARD(crypto, int, X509_STORE_CTX_get_error, (const X509_STORE_CTX* ctx), (ctx))
ORV_FORWARD(crypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
ORV_FORWARD(crypto, int, X509_STORE_CTX_init,
            (X509_STORE_CTX * ctx, X509_STORE* trust_store, X509* target, STACK_OF(X509) * untrusted),
            (ctx, trust_store, target, untrusted))
ORV_FORWARD(crypto, X509_STORE_CTX*, X509_STORE_CTX_new, (void), ())
ORV_FORWARD(crypto, int, X509_STORE_CTX_set_default, (X509_STORE_CTX * ctx, const char* name), (ctx, name))
ORV_FORWARD(crypto, void, X509_STORE_CTX_set_error, (X509_STORE_CTX * ctx, int s), (ctx, s))
ORV_FORWARD(crypto, int, X509_STORE_add_cert, (X509_STORE * ctx, X509* x), (ctx, x))
ORV_FORWARD(crypto, void, X509_STORE_free, (X509_STORE * v), (v))
ORV_FORWARD(crypto, int, X509_STORE_load_file, (X509_STORE * ctx, const char* file), (ctx, file))
ORV_FORWARD(crypto, X509_STORE*, X509_STORE_new, (void), ())
ORV_FORWARD(crypto, int, X509_STORE_set_default_paths, (X509_STORE * ctx), (ctx))
ORV_FORWARD(crypto, int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM * param, const char* name, size_t namelen),
            (param, name, namelen))
ORV_FORWARD(crypto, void, X509_free, (X509 * a), (a))
ORV_FORWARD(crypto, int, X509_verify_cert, (X509_STORE_CTX * ctx), (ctx))
ORV_FORWARD(crypto, const char*, X509_verify_cert_error_string, (long n), (n))
ORV_FORWARD(crypto, EVP_PKEY*, d2i_PublicKey, (int type, EVP_PKEY** a, const unsigned char** pp, long length),
            (type, a, pp, length))

#pragma GCC visibility pop
