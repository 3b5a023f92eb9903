/*
 * Encodes a patch manifest as MessagePack, compresses it and wraps it into a manifest file with a
 * binary header and an optional RSA signature. write_manifest runs the whole chain: encode_body,
 * zstd_compress, then assemble, which calls make_header and KeyPair::sign. The steps are also
 * usable one by one, so a caller can put together a file whose parts do not match. The pack
 * functions nest as the manifest does and share one packer, so the order of their calls is the
 * order of the bytes.
 */
#include "testing/manifest_writer/writer.hpp"

#include <msgpack.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <xxhash.h>
#include <zstd.h>

#include <stdexcept>

namespace manifest_writer {

namespace pp = patcher::patch;

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Writes one record in the chosen form: fields are (name, writer) pairs.
class RecordWriter {
 public:
  // The field count is written before any field, so it must equal the number of key() calls that
  // follow; otherwise a reader would take later data for part of this record.
  RecordWriter(Packer& pk, Form form, std::size_t count) : pk_(pk), form_(form) {
    if (form == Form::Array) pk.pack_array(static_cast<std::uint32_t>(count));
    else pk.pack_map(static_cast<std::uint32_t>(count));
  }
  // Writes what precedes a value: for key(1, "name") the text "name" in Map form, the number 1 in
  // MapPositions form, nothing in Array form. The caller must then pack exactly one value. As an
  // array has only order to go by, fields must be written by rising position.
  Packer& key(std::uint32_t position, std::string_view name) {
    if (form_ == Form::Map) {
      pk_.pack_str(static_cast<std::uint32_t>(name.size()));
      pk_.pack_str_body(name.data(), static_cast<std::uint32_t>(name.size()));
    } else if (form_ == Form::MapPositions) {
      pk_.pack(position);
    }
    return pk_;
  }

 private:
  Packer& pk_;
  Form form_;
};

void pack_string(Packer& pk, const std::string& s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// The callback must write exactly one object per item to match the length packed first. When the
// packer comes from w.key(...), that key is already written by the time the list begins.
template <class T, class F>
void pack_list(Packer& pk, const std::vector<T>& items, F&& each) {
  pk.pack_array(static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) each(item);
}

void pack_chunk(Packer& pk, Form form, const pp::Chunk& c) {
  RecordWriter w(pk, form, 3);
  w.key(0, "id").pack(c.id);
  w.key(1, "compressed_size").pack(c.compressed_size);
  w.key(2, "uncompressed_size").pack(c.uncompressed_size);
}

void pack_bundle(Packer& pk, Form form, const pp::Bundle& b) {
  RecordWriter w(pk, form, 3);
  w.key(0, "id").pack(b.id);
  w.key(1, "endpoint_group_id").pack(b.endpoint_group_id);
  pack_list(w.key(2, "chunks"), b.chunks, [&](const pp::Chunk& c) { pack_chunk(pk, form, c); });
}

void pack_file(Packer& pk, Form form, const pp::File& f) {
  // Map forms leave an absent link target out; the array form needs its slot.
  const bool omit_target = form != Form::Array && !f.symlink_target;
  // Leaving the target out lowers the count to 13, but the later fields keep positions 9 to 13, so
  // numeric keys mean the same with or without it.
  RecordWriter w(pk, form, omit_target ? 13 : 14);
  w.key(0, "id").pack(f.id);
  w.key(1, "directory_id").pack(f.directory_id);
  w.key(2, "size").pack(f.size);
  pack_string(w.key(3, "name"), f.name);
  w.key(4, "tags").pack(f.tags);
  w.key(5, "is_symlink_directory").pack(f.is_symlink_directory);
  pack_list(w.key(6, "chunk_ids"), f.chunk_ids, [&](std::int64_t id) { pk.pack(id); });
  w.key(7, "executable").pack(f.executable);
  if (!omit_target) {
    Packer& t = w.key(8, "symlink_target");
    if (f.symlink_target) pack_string(t, *f.symlink_target);
    else t.pack_nil();
  }
  w.key(9, "key_id").pack(f.key_id);
  w.key(10, "chunking_parameter_set_id").pack(f.chunking_parameter_set_id);
  w.key(11, "file_type").pack(f.file_type);
  w.key(12, "read_only").pack(f.read_only);
  w.key(13, "timestamp").pack(f.timestamp);
}

void pack_manifest(Packer& pk, Form form, const pp::Manifest& m) {
  RecordWriter w(pk, form, 6);
  pack_list(w.key(0, "bundles"), m.bundles, [&](const pp::Bundle& b) { pack_bundle(pk, form, b); });
  pack_list(w.key(1, "tags"), m.tags, [&](const pp::Tag& t) {
    RecordWriter r(pk, form, 2);
    r.key(0, "id").pack(t.id);
    pack_string(r.key(1, "name"), t.name);
  });
  pack_list(w.key(2, "files"), m.files, [&](const pp::File& f) { pack_file(pk, form, f); });
  pack_list(w.key(3, "directories"), m.directories, [&](const pp::Directory& d) {
    RecordWriter r(pk, form, 3);
    r.key(0, "id").pack(d.id);
    r.key(1, "parent_id").pack(d.parent_id);
    pack_string(r.key(2, "name"), d.name);
  });
  pack_list(w.key(4, "keys"), m.keys, [&](const pp::EncryptionKey& k) {
    RecordWriter r(pk, form, 2);
    r.key(0, "id").pack(k.id);
    // Key bytes are packed as MessagePack binary, not as a string, since they need not be valid
    // text.
    Packer& data = r.key(1, "data");
    data.pack_bin(static_cast<std::uint32_t>(k.data.size()));
    data.pack_bin_body(reinterpret_cast<const char*>(k.data.data()), static_cast<std::uint32_t>(k.data.size()));
  });
  pack_list(w.key(5, "chunking_parameters"), m.chunking_parameters, [&](const pp::ChunkingParameterSet& c) {
    RecordWriter r(pk, form, 5);
    r.key(0, "id").pack(c.id);
    r.key(1, "version").pack(c.version);
    r.key(2, "min_chunk_size").pack(c.min_chunk_size);
    r.key(3, "chunk_size").pack(c.chunk_size);
    r.key(4, "max_chunk_size").pack(c.max_chunk_size);
  });
}

// Lowest byte first: 0x1234 at width 4 gives 34 12 00 00. Bits beyond the width are dropped.
void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The form changes the bytes, so one manifest encoded in two forms also gets two different ids, as
// the id is the hash of this result.
Bytes encode_body(const pp::Manifest& manifest, Form form) {
  msgpack::sbuffer buffer;
  Packer pk(buffer);
  pack_manifest(pk, form, manifest);
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

Bytes zstd_compress(std::span<const std::uint8_t> data, int level) {
  // Sized for the worst case so that compression cannot run out of room, then cut to the real
  // length.
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::uint64_t xxh64(std::span<const std::uint8_t> data) { return XXH64(data.data(), data.size(), 0); }

struct KeyPair::Impl {
  EVP_PKEY* key = nullptr;
  // Freeing a null key does nothing, so this also holds when generate throws before a key exists.
  ~Impl() { EVP_PKEY_free(key); }
};

KeyPair::KeyPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from KeyPair has
// no Impl, so its other methods must not be called.
KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;

KeyPair KeyPair::generate(int bits) {
  auto impl = std::make_unique<Impl>();
  impl->key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (impl->key == nullptr) throw std::runtime_error("RSA key generation failed");
  return KeyPair(std::move(impl));
}

// Given a null pointer, OpenSSL allocates the buffer itself, which is why it is copied and then
// released with OPENSSL_free. For RSA the result is the bare PKCS#1 public key, without an
// algorithm identifier around it.
Bytes KeyPair::public_der() const {
  unsigned char* der = nullptr;
  const int n = i2d_PublicKey(impl_->key, &der);
  if (n <= 0) throw std::runtime_error("public key encoding failed");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::size_t KeyPair::signature_size() const { return static_cast<std::size_t>(EVP_PKEY_get_size(impl_->key)); }

// Makes an RSA signature with SHA-256 and PKCS#1 v1.5 padding. The chain stops at the first step
// that fails, and the context is freed before the throw. pctx belongs to ctx and must not be freed
// separately.
Bytes KeyPair::sign(std::span<const std::uint8_t> data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes sig(signature_size());
  std::size_t len = sig.size();
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, impl_->key) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("signing failed");
  sig.resize(len);
  return sig;
}

// The result is always 28 bytes: 4 of magic, 4 single bytes, then fields of 4, 4, 8 and 4.
// assemble relies on that number for the body offset. A shorter magic is padded with zeros, a
// longer one cut.
Bytes make_header(const HeaderFields& f) {
  Bytes out(f.magic.begin(), f.magic.end());
  out.resize(4, 0);
  out.push_back(f.major);
  out.push_back(f.minor);
  out.push_back(f.reserved);
  out.push_back(f.signed_flag);
  put_le(out, f.body_offset, 4);
  put_le(out, f.body_length, 4);
  put_le(out, f.manifest_id, 8);
  put_le(out, f.uncompressed_size, 4);
  return out;
}

// Id and size come from plain_body while the stored bytes come from compressed; nothing checks
// that one unpacks to the other, and the bomb seed depends on this.
Bytes assemble(std::span<const std::uint8_t> plain_body, std::span<const std::uint8_t> compressed,
               const WriteOptions& options) {
  HeaderFields h;
  h.signed_flag = options.signer != nullptr ? 1 : 0;
  h.body_offset = static_cast<std::uint32_t>(28 + options.gap);
  h.body_length = static_cast<std::uint32_t>(compressed.size());
  h.manifest_id = xxh64(plain_body);
  h.uncompressed_size = static_cast<std::uint32_t>(plain_body.size());
  Bytes out = make_header(h);
  // Filler between header and body, so that a reader has to honour body_offset. A gap of 4 writes
  // A0 A1 A2 A3 and puts the body at 32.
  for (std::size_t i = 0; i < options.gap; ++i) out.push_back(static_cast<std::uint8_t>(0xA0 + i));
  out.insert(out.end(), compressed.begin(), compressed.end());
  if (options.signer != nullptr) {
    // Signed before the signature is appended, so it covers header, gap and compressed body.
    const Bytes sig = options.signer->sign(out);
    out.insert(out.end(), sig.begin(), sig.end());
  }
  return out;
}

Bytes write_manifest(const pp::Manifest& manifest, const WriteOptions& options) {
  const Bytes body = encode_body(manifest, options.form);
  return assemble(body, zstd_compress(body, options.level), options);
}

pp::Manifest sample_manifest() {
  pp::Manifest m;
  // The negative chunk id makes sure that ids are handled as signed numbers.
  m.bundles = {{0x1001, 1, {{101, 100, 250}, {102, 50, 90}, {-7, 25, 25}}}, {0x1002, 2, {{201, 4000, 9000}}}};
  m.tags = {{1, "base"}, {2, "hd_textures"}, {3, "voice_en"}};
  m.directories = {{1, 0, "Game"}, {2, 1, "Data"}, {3, 1, "Bin"}};
  pp::File exe;
  exe.id = 1;
  exe.directory_id = 3;
  // The sum of the unpacked chunks 101, 102 and -7: 250 + 90 + 25. Changing a chunk means changing
  // this too.
  exe.size = 365;
  exe.name = "game.bin";
  exe.chunk_ids = {101, 102, -7};
  exe.executable = 1;
  exe.chunking_parameter_set_id = 1;
  exe.file_type = 4;
  exe.timestamp = 133456789012345678ull;
  pp::File pak;
  pak.id = 2;
  pak.directory_id = 2;
  pak.size = 9000;
  pak.name = "textures.pak";
  pak.tags = 0b10;
  pak.chunk_ids = {201};
  // Refers to the entry with id 7 in m.keys below.
  pak.key_id = 7;
  pak.chunking_parameter_set_id = 1;
  pak.file_type = 1;
  pak.read_only = 1;
  pak.timestamp = 133456789012345679ull;
  pp::File link;
  link.id = 3;
  link.directory_id = 1;
  link.name = "current";
  // Relative to the link's own directory, Game, so it leads to the executable in directory 3.
  link.symlink_target = "Bin/game.bin";
  pp::File readme;
  readme.id = 4;
  readme.directory_id = 0;
  readme.name = "readme.txt";
  readme.symlink_target = "";
  m.files = {exe, pak, link, readme};
  m.keys = {{7, {0x00, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC, 0xFF}}};
  m.chunking_parameters = {{1, 2, 16384, 65536, 262144}};
  return m;
}

}  // namespace manifest_writer
