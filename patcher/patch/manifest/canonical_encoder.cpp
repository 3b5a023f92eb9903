/*
 * Walks a Manifest and writes it as MessagePack to a sink. encode_canonical writes the outer map,
 * list writes each non-empty list, the encode overloads write the records, and Encoder turns
 * single values into bytes. The order of keys, their spelling and the integer widths all feed the
 * manifest id, so changing any of them changes the ids. Each map header states its number of
 * entries up front and must match the keys written after it.
 */
#include "patcher/patch/manifest/canonical_encoder.hpp"

#include <array>
#include <string_view>

namespace patcher::patch::manifest_body_digest {
namespace {

using Status = std::expected<void, std::string>;

class Encoder {
 public:
  explicit Encoder(ByteSink& sink) : sink_(sink) {}

  // The count shares a byte with the marker, so it must stay at 15 or below; 16 would turn 0x80
  // into 0x90, the marker of an empty array.
  Status map(std::uint8_t entries) { return byte(static_cast<std::uint8_t>(0x80 | entries)); }

  Status array(std::size_t n) {
    if (n <= 15) return byte(static_cast<std::uint8_t>(0x90 | n));
    if (n <= 0xFFFF) return tagged(0xDC, n, 2);
    return tagged(0xDD, n, 4);
  }

  // The length is in bytes and picks the shortest header: the 7 bytes of "bundles" follow A7,
  // while a 40-byte string follows D9 28.
  Status str(std::string_view s) {
    const std::size_t n = s.size();
    Status head = n <= 31 ? byte(static_cast<std::uint8_t>(0xA0 | n))
                  : n <= 0xFF ? tagged(0xD9, n, 1)
                  : n <= 0xFFFF ? tagged(0xDA, n, 2)
                                : tagged(0xDB, n, 4);
    if (!head) return head;
    return sink_.write({reinterpret_cast<const std::uint8_t*>(s.data()), n});
  }

  Status nil() { return byte(0xC0); }

  // Picks the narrowest form that holds the value: 100 is the single byte 64, 200 becomes CC C8
  // and 300 becomes CD 01 2C.
  Status u(std::uint64_t v) {
    if (v <= 127) return byte(static_cast<std::uint8_t>(v));
    if (v <= 0xFF) return tagged(0xCC, v, 1);
    if (v <= 0xFFFF) return tagged(0xCD, v, 2);
    if (v <= 0xFFFFFFFFULL) return tagged(0xCE, v, 4);
    return tagged(0xCF, v, 8);
  }

  // Non-negative values take the unsigned path, so a number encodes alike whether its field is
  // signed or not. Negative ones keep the low bytes of their two's complement: -32 is the single
  // byte E0, and -33 becomes D0 DF.
  Status s(std::int64_t v) {
    if (v >= 0) return u(static_cast<std::uint64_t>(v));
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= -32) return byte(static_cast<std::uint8_t>(bits));
    if (v >= -128) return tagged(0xD0, bits, 1);
    if (v >= -32768) return tagged(0xD1, bits, 2);
    if (v >= -2147483648LL) return tagged(0xD2, bits, 4);
    return tagged(0xD3, bits, 8);
  }

  Status key(std::string_view name) { return str(name); }

 private:
  Status byte(std::uint8_t b) { return sink_.write({&b, 1}); }
  // A marker byte then the low `width` bytes of `v`, big-endian.
  Status tagged(std::uint8_t marker, std::uint64_t v, int width) {
    // Nine bytes hold the marker and the widest value. For 300 at width 2 the shifts are 8 and
    // then 0, giving 01 and 2C. Marker and value go out in one write.
    std::array<std::uint8_t, 9> out{};
    out[0] = marker;
    for (int i = 0; i < width; ++i) out[1 + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    return sink_.write({out.data(), static_cast<std::size_t>(1 + width)});
  }
  ByteSink& sink_;
};

// Returns the first failed status from the enclosing function, so nothing more is written after a
// refusal. The do-while makes it a single statement, which lets it stand as the body of an
// unbraced for.
#define ORV_TRY(expr)                 \
  do {                                \
    if (Status st_ = (expr); !st_) return st_; \
  } while (0)

Status encode(Encoder& e, const Chunk& c) {
  ORV_TRY(e.map(3));
  ORV_TRY(e.key("id"));
  ORV_TRY(e.s(c.id));
  ORV_TRY(e.key("compressed_size"));
  ORV_TRY(e.s(c.compressed_size));
  ORV_TRY(e.key("uncompressed_size"));
  return e.s(c.uncompressed_size);
}

Status encode(Encoder& e, const Bundle& b) {
  // The entry count must follow the same test as the early return below, since an empty chunk list
  // leaves out its key too.
  ORV_TRY(e.map(b.chunks.empty() ? 2 : 3));
  ORV_TRY(e.key("id"));
  ORV_TRY(e.s(b.id));
  ORV_TRY(e.key("endpoint_group_id"));
  ORV_TRY(e.u(b.endpoint_group_id));
  if (b.chunks.empty()) return {};
  ORV_TRY(e.key("chunks"));
  ORV_TRY(e.array(b.chunks.size()));
  for (const Chunk& c : b.chunks) ORV_TRY(encode(e, c));
  return {};
}

Status encode(Encoder& e, const Tag& t) {
  ORV_TRY(e.map(2));
  ORV_TRY(e.key("id"));
  ORV_TRY(e.u(t.id));
  ORV_TRY(e.key("name"));
  return e.str(t.name);
}

Status encode(Encoder& e, const File& f) {
  // Thirteen keys are written for every file, and `chunk_ids` is the optional fourteenth. A new
  // field must raise both numbers, and the one-byte map header has room for only one more.
  ORV_TRY(e.map(f.chunk_ids.empty() ? 13 : 14));
  ORV_TRY(e.key("id"));
  ORV_TRY(e.s(f.id));
  ORV_TRY(e.key("directory_id"));
  ORV_TRY(e.s(f.directory_id));
  ORV_TRY(e.key("size"));
  ORV_TRY(e.u(f.size));
  ORV_TRY(e.key("name"));
  ORV_TRY(e.str(f.name));
  ORV_TRY(e.key("tags"));
  ORV_TRY(e.u(f.tags));
  ORV_TRY(e.key("is_symlink_directory"));
  ORV_TRY(e.u(f.is_symlink_directory));
  if (!f.chunk_ids.empty()) {
    ORV_TRY(e.key("chunk_ids"));
    ORV_TRY(e.array(f.chunk_ids.size()));
    for (std::int64_t id : f.chunk_ids) ORV_TRY(e.s(id));
  }
  ORV_TRY(e.key("executable"));
  ORV_TRY(e.u(f.executable));
  ORV_TRY(e.key("symlink_target"));
  // The key is written even without a target, so the entry count stays fixed. Nil (C0) also keeps
  // a missing target distinct from an empty one (A0).
  ORV_TRY(f.symlink_target ? e.str(*f.symlink_target) : e.nil());
  ORV_TRY(e.key("key_id"));
  ORV_TRY(e.u(f.key_id));
  ORV_TRY(e.key("chunking_parameter_set_id"));
  ORV_TRY(e.u(f.chunking_parameter_set_id));
  ORV_TRY(e.key("file_type"));
  ORV_TRY(e.u(f.file_type));
  ORV_TRY(e.key("read_only"));
  ORV_TRY(e.u(f.read_only));
  ORV_TRY(e.key("timestamp"));
  return e.u(f.timestamp);
}

Status encode(Encoder& e, const Directory& d) {
  ORV_TRY(e.map(3));
  ORV_TRY(e.key("id"));
  ORV_TRY(e.s(d.id));
  ORV_TRY(e.key("parent_id"));
  ORV_TRY(e.s(d.parent_id));
  ORV_TRY(e.key("name"));
  return e.str(d.name);
}

Status encode(Encoder& e, const EncryptionKey& k) {
  ORV_TRY(e.map(k.data.empty() ? 1 : 2));
  ORV_TRY(e.key("id"));
  ORV_TRY(e.u(k.id));
  if (k.data.empty()) return {};
  ORV_TRY(e.key("data"));
  // The data is written as an array of integers, not as a binary blob, so a byte above 127 takes
  // two bytes in the output.
  ORV_TRY(e.array(k.data.size()));
  for (std::uint8_t b : k.data) ORV_TRY(e.u(b));
  return {};
}

Status encode(Encoder& e, const ChunkingParameterSet& p) {
  ORV_TRY(e.map(5));
  ORV_TRY(e.key("id"));
  ORV_TRY(e.u(p.id));
  ORV_TRY(e.key("version"));
  ORV_TRY(e.u(p.version));
  ORV_TRY(e.key("min_chunk_size"));
  ORV_TRY(e.u(p.min_chunk_size));
  ORV_TRY(e.key("chunk_size"));
  ORV_TRY(e.u(p.chunk_size));
  ORV_TRY(e.key("max_chunk_size"));
  return e.u(p.max_chunk_size);
}

// An empty list writes neither key nor array, which agrees with the outer map counting only
// non-empty lists.
template <class T>
Status list(Encoder& e, std::string_view name, const std::vector<T>& items) {
  if (items.empty()) return {};
  ORV_TRY(e.key(name));
  ORV_TRY(e.array(items.size()));
  for (const T& item : items) ORV_TRY(encode(e, item));
  return {};
}

}  // namespace

Status encode_canonical(const Manifest& m, ByteSink& sink) {
  Encoder e(sink);
  // Each test adds 0 or 1. A manifest with only bundles and files starts with 82, and an entirely
  // empty one encodes as the single byte 80.
  const int lists = !m.bundles.empty() + !m.tags.empty() + !m.files.empty() + !m.directories.empty() +
                    !m.keys.empty() + !m.chunking_parameters.empty();
  ORV_TRY(e.map(static_cast<std::uint8_t>(lists)));
  ORV_TRY(list(e, "bundles", m.bundles));
  ORV_TRY(list(e, "tags", m.tags));
  ORV_TRY(list(e, "files", m.files));
  ORV_TRY(list(e, "directories", m.directories));
  ORV_TRY(list(e, "keys", m.keys));
  return list(e, "chunking_parameters", m.chunking_parameters);
}

#undef ORV_TRY

}  // namespace patcher::patch::manifest_body_digest
