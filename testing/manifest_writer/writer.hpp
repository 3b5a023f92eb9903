#pragma once
// Writes release manifest files for tests, benchmarks and the demo:
// model -> MessagePack (array or map form) -> zstd -> header (optional gap)
// -> optional RSA PKCS#1 v1.5 / SHA-256 signature. Lower-level pieces are
// exposed so tests can build broken files on purpose.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "patcher/patch/manifest/model.hpp"

namespace manifest_writer {

using Bytes = std::vector<std::uint8_t>;

enum class Form {
  Array,        // every record as an array of its fields
  Map,          // every record as a map keyed by field names
  MapPositions  // every record as a map keyed by field positions
};

Bytes encode_body(const patcher::patch::Manifest& manifest, Form form = Form::Array);
Bytes zstd_compress(std::span<const std::uint8_t> data, int level = 3);
std::uint64_t xxh64(std::span<const std::uint8_t> data);

// An RSA key pair made at run time.
class KeyPair {
 public:
  static KeyPair generate(int bits = 2048);
  ~KeyPair();
  KeyPair(KeyPair&&) noexcept;
  KeyPair& operator=(KeyPair&&) noexcept;

  Bytes public_der() const;  // PKCS#1 RSAPublicKey
  Bytes sign(std::span<const std::uint8_t> data) const;
  std::size_t signature_size() const;

 private:
  struct Impl;
  explicit KeyPair(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HeaderFields {
  std::string magic = "OMAN";
  std::uint8_t major = 3;
  std::uint8_t minor = 0;
  std::uint8_t reserved = 0;
  std::uint8_t signed_flag = 0;
  std::uint32_t body_offset = 28;
  std::uint32_t body_length = 0;
  std::uint64_t manifest_id = 0;
  std::uint32_t uncompressed_size = 0;
};
Bytes make_header(const HeaderFields& fields);

struct WriteOptions {
  Form form = Form::Array;
  std::size_t gap = 0;              // bytes between header and body
  const KeyPair* signer = nullptr;  // signed when set
  int level = 3;
};

// Header + gap + compressed body (+ signature) for a plain body.
Bytes assemble(std::span<const std::uint8_t> plain_body, std::span<const std::uint8_t> compressed,
               const WriteOptions& options = {});
Bytes write_manifest(const patcher::patch::Manifest& manifest, const WriteOptions& options = {});

// A small manifest with a bit of everything, for tests and the demo.
patcher::patch::Manifest sample_manifest();

}  // namespace manifest_writer
