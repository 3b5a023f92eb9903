/*
 * Turns a MessagePack body into a Manifest by recursive descent. decode_msgpack hands the root to
 * decode_record, which accepts an array or a map and passes each field to Record<T>::field; that
 * picks the integer, string or list decoder, and decode_list comes back through Element to
 * decode_record for nested records. One reader is shared by the whole descent and carries the
 * position and the error text. Every decoder reports failure by returning false and its caller
 * returns at once, so the first failure ends the decode.
 */
#include "patcher/patch/manifest/codec.hpp"

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "patcher/patch/manifest/huge_pages.hpp"
#include "patcher/patch/manifest/msgpack_reader.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::manifest_codec {

namespace {

using R = MsgpackReader;

template <class T>
constexpr std::string_view int_name() {
  // The last branch takes int64_t and every type not listed above it, so a field of a new width
  // needs its own branch to be named rightly in error texts.
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// Out of line: only a failing value pays for building its description.
template <class T>
[[gnu::cold, gnu::noinline]] bool int_out_of_range(R& r, const MsgpackInt& v) {
  return r.invalid_value(v.describe(), int_name<T>());
}

template <class T>
[[gnu::always_inline]] inline bool int_from(R& r, const MsgpackInt& v, T& out) {
  // Nothing else on this path assigns out, so fits has to do both the range test and the store.
  if (v.fits(out)) [[likely]]
    return true;
  return int_out_of_range<T>(r, v);
}

// Inlined into each field decoder: most fields are integers, and inside the
// caller the marker switch and the range check fold into a few branches.
template <class T>
[[gnu::always_inline]] inline bool decode_int(R& r, T& out) {
  std::uint8_t m;
  if (!r.read_marker(m)) return false;
  // The marker of a positive fixint is its own value: 0x05 gives 5 with no call to read_int. A
  // type whose maximum lies below m falls through to the checked path.
  if (m <= 0x7f && m <= std::numeric_limits<T>::max()) {  // positive fixint: the common case
    out = static_cast<T>(m);
    return true;
  }
  // A marker that is no integer is reported as a wrong type; an integer that T cannot hold, such
  // as 300 for a u8, is reported as a wrong value by int_from.
  if (!R::is_int(m)) return r.invalid_type(m, int_name<T>());
  MsgpackInt v;
  return r.read_int(m, v) && int_from(r, v, out);
}

// Takes the marker already read, so that decode_optional_string can look for nil first. Both str
// and bin are accepted, and out is written only after the UTF-8 check, so a failure leaves it as
// it was.
bool decode_string_after(R& r, std::uint8_t m, std::string& out) {
  if (!R::is_str(m) && !R::is_bin(m)) return r.invalid_type(m, "a string");
  std::uint32_t len;
  std::string_view payload;
  if (!r.read_str_len(m, len) || !r.read_payload(len, payload)) return false;
  std::string why;
  // The two encodings fail with different texts: a bin that is not UTF-8 is described as a byte
  // array where a string was expected, a str gets the reason that check_utf8 put in why.
  if (!check_utf8(payload, &why)) {
    if (R::is_bin(m)) return r.invalid_value("byte array", "a string");
    return r.fail("string found to be invalid utf8: " + why);
  }
  out.assign(payload);
  return true;
}

bool decode_string(R& r, std::string& out) {
  std::uint8_t m;
  return r.read_marker(m) && decode_string_after(r, m, out);
}

bool decode_optional_string(R& r, std::optional<std::string>& out) {
  std::uint8_t m;
  if (!r.read_marker(m)) return false;
  // 0xc0 is MessagePack's nil and gives no value; an empty string is still a value that is
  // present.
  if (m == 0xc0) {
    out.reset();
    return true;
  }
  // Decoded into a local first, so that out never holds a value from a failed read.
  std::string text;
  if (!decode_string_after(r, m, text)) return false;
  out = std::move(text);
  return true;
}

// Record descriptions: wire names and the field decoder.
template <class T>
struct Record;

// Declared ahead because records and lists call each other: Element below needs decode_record,
// whose field decoders need decode_list.
template <class T>
bool decode_record(R& r, T& out);

// Element rules of a list: integers or records. A binary value in the place
// of a list gives its bytes as unsigned integers.
template <class E>
struct Element {
  static bool decode(R& r, E& out) { return decode_record(r, out); }
  static bool from_byte(R& r, std::uint8_t b, E&) {
    return r.fail(fmt::format("invalid type: integer `{}`, expected {}", b, Record<E>::kDescription));
  }
};

// Chosen over the general template for integer elements, which have no Record description and are
// read straight from their markers.
template <class E>
  requires std::is_integral_v<E>
struct Element<E> {
  static bool decode(R& r, E& out) { return decode_int(r, out); }
  // The byte is wrapped as an unsigned integer and takes the same range check as any other value:
  // 0xff is offered as 255, not as -1.
  static bool from_byte(R& r, std::uint8_t b, E& out) { return int_from(r, MsgpackInt{false, b, 0}, out); }
};

template <class E>
bool decode_list(R& r, std::vector<E>& out) {
  std::uint8_t m;
  if (!r.read_marker(m)) return false;
  if (R::is_bin(m)) {
    std::uint32_t len;
    std::string_view bytes;
    if (!r.read_str_len(m, len) || !r.read_payload(len, bytes)) return false;
    // Each byte becomes one element. For a list of records the first byte fails in from_byte, so
    // only an empty binary value passes there, as an empty list.
    out.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!Element<E>::from_byte(r, static_cast<std::uint8_t>(bytes[i]), out[i])) return false;
    }
    return true;
  }
  if (!R::is_array(m)) return r.invalid_type(m, "a sequence");
  std::uint32_t len;
  if (!r.read_container_len(m, len) || !r.enter()) return false;
  // Every element takes at least one byte: a forged count cannot make us
  // reserve more than the body could hold.
  out.clear();
  out.reserve(std::min<std::size_t>(len, r.remaining()));
  // The file list runs to tens of MiB, touched once in order while it is filled.
  advise_huge_pages(out.data(), out.capacity() * sizeof(E));
  // Each element is built with its defaults and decoded in place, which is what lets fields absent
  // from the input keep them. A failing element stays half filled at the end of the list; the
  // caller's failure discards it.
  for (std::uint32_t i = 0; i < len; ++i) {
    if (!Element<E>::decode(r, out.emplace_back())) return false;
  }
  // Pairs with the enter above. The failing returns skip it, since the reader is not used for
  // decoding after an error.
  r.leave();
  return true;
}

template <>
struct Record<Chunk> {
  static constexpr std::string_view kDescription = "struct Chunk";
  // A field's position here is its place in the array form, its integer map key and the case
  // number in field, so the three must change together. The default case takes the last field;
  // callers only pass positions below kFields.size().
  static constexpr std::array<std::string_view, 3> kFields = {"id", "compressed_size", "uncompressed_size"};
  [[gnu::always_inline]] static bool field(R& r, Chunk& c, std::size_t i) {
    switch (i) {
      case 0: return decode_int(r, c.id);
      case 1: return decode_int(r, c.compressed_size);
      default: return decode_int(r, c.uncompressed_size);
    }
  }
};

template <>
struct Record<Bundle> {
  static constexpr std::string_view kDescription = "struct Bundle";
  static constexpr std::array<std::string_view, 3> kFields = {"id", "endpoint_group_id", "chunks"};
  [[gnu::always_inline]] static bool field(R& r, Bundle& b, std::size_t i) {
    switch (i) {
      case 0: return decode_int(r, b.id);
      case 1: return decode_int(r, b.endpoint_group_id);
      default: return decode_list(r, b.chunks);
    }
  }
};

template <>
struct Record<Tag> {
  static constexpr std::string_view kDescription = "struct Tag";
  static constexpr std::array<std::string_view, 2> kFields = {"id", "name"};
  [[gnu::always_inline]] static bool field(R& r, Tag& t, std::size_t i) { return i == 0 ? decode_int(r, t.id) : decode_string(r, t.name); }
};

template <>
struct Record<File> {
  static constexpr std::string_view kDescription = "struct File";
  // Inserting a name in the middle would shift every later position: chunk_ids is 6 both here and
  // in the switch, and input written with positions would then land in the wrong members.
  static constexpr std::array<std::string_view, 14> kFields = {
      "id",          "directory_id", "size",   "name",
      "tags",        "is_symlink_directory", "chunk_ids", "executable",
      "symlink_target", "key_id",    "chunking_parameter_set_id", "file_type",
      "read_only",   "timestamp"};
  [[gnu::always_inline]] static bool field(R& r, File& f, std::size_t i) {
    switch (i) {
      case 0: return decode_int(r, f.id);
      case 1: return decode_int(r, f.directory_id);
      case 2: return decode_int(r, f.size);
      case 3: return decode_string(r, f.name);
      case 4: return decode_int(r, f.tags);
      case 5: return decode_int(r, f.is_symlink_directory);
      case 6: return decode_list(r, f.chunk_ids);
      case 7: return decode_int(r, f.executable);
      // The only field that accepts nil; in any other known field nil is a type error.
      case 8: return decode_optional_string(r, f.symlink_target);
      case 9: return decode_int(r, f.key_id);
      case 10: return decode_int(r, f.chunking_parameter_set_id);
      case 11: return decode_int(r, f.file_type);
      case 12: return decode_int(r, f.read_only);
      default: return decode_int(r, f.timestamp);
    }
  }
};

template <>
struct Record<Directory> {
  static constexpr std::string_view kDescription = "struct Directory";
  static constexpr std::array<std::string_view, 3> kFields = {"id", "parent_id", "name"};
  [[gnu::always_inline]] static bool field(R& r, Directory& d, std::size_t i) {
    switch (i) {
      case 0: return decode_int(r, d.id);
      case 1: return decode_int(r, d.parent_id);
      default: return decode_string(r, d.name);
    }
  }
};

template <>
struct Record<EncryptionKey> {
  static constexpr std::string_view kDescription = "struct EncryptionKey";
  static constexpr std::array<std::string_view, 2> kFields = {"id", "data"};
  [[gnu::always_inline]] static bool field(R& r, EncryptionKey& k, std::size_t i) {
    // Going through decode_list lets the key data come either as a binary value or as an array of
    // integers, with the same elements as the result.
    return i == 0 ? decode_int(r, k.id) : decode_list(r, k.data);
  }
};

template <>
struct Record<ChunkingParameterSet> {
  static constexpr std::string_view kDescription = "struct ChunkingParameterSet";
  static constexpr std::array<std::string_view, 5> kFields = {"id", "version", "min_chunk_size", "chunk_size",
                                                              "max_chunk_size"};
  [[gnu::always_inline]] static bool field(R& r, ChunkingParameterSet& c, std::size_t i) {
    switch (i) {
      case 0: return decode_int(r, c.id);
      case 1: return decode_int(r, c.version);
      case 2: return decode_int(r, c.min_chunk_size);
      case 3: return decode_int(r, c.chunk_size);
      default: return decode_int(r, c.max_chunk_size);
    }
  }
};

template <>
struct Record<Manifest> {
  // The root record: each of its fields is a list, so an absent one simply leaves that list empty.
  static constexpr std::string_view kDescription = "struct Manifest";
  static constexpr std::array<std::string_view, 6> kFields = {"bundles", "tags", "files",
                                                              "directories", "keys", "chunking_parameters"};
  [[gnu::always_inline]] static bool field(R& r, Manifest& m, std::size_t i) {
    switch (i) {
      case 0: return decode_list(r, m.bundles);
      case 1: return decode_list(r, m.tags);
      case 2: return decode_list(r, m.files);
      case 3: return decode_list(r, m.directories);
      case 4: return decode_list(r, m.keys);
      default: return decode_list(r, m.chunking_parameters);
    }
  }
};

// The largest size_t, which no position in a field table can reach.
constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

// Reads a map key: the field position it names, or kUnknown.
template <class T>
bool read_key(R& r, std::size_t& index) {
  constexpr auto& fields = Record<T>::kFields;
  std::uint8_t m;
  if (!r.read_marker(m)) return false;
  if (R::is_int(m)) {
    MsgpackInt v;
    if (!r.read_int(m, v)) return false;
    // A key marked as signed fails the decode, while an unsigned one past the last field, such as
    // 3 for a Chunk, only counts as unknown.
    if (v.signed_encoding) return r.fail(fmt::format("invalid type: {}, expected field identifier", v.describe()));
    index = v.u < fields.size() ? static_cast<std::size_t>(v.u) : kUnknown;
    return true;
  }
  if (R::is_str(m) || R::is_bin(m)) {
    std::uint32_t len;
    std::string_view name;
    if (!r.read_str_len(m, len) || !r.read_payload(len, name)) return false;
    // Names are compared byte for byte, with no UTF-8 check. One that matches no field is not an
    // error: it stays kUnknown and the caller skips its value.
    index = kUnknown;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == name) index = i;
    }
    return true;
  }
  return r.invalid_type(m, "field identifier");
}

// Every field in order, each decoder chosen at compile time: the common
// record, a full array, then costs no dispatch per field.
template <class T, std::size_t... I>
[[gnu::always_inline]] inline bool decode_fields(R& r, T& out, std::index_sequence<I...>) {
  // The fold over && runs left to right and stops at the first false, so fields are read in wire
  // order and nothing is read after a failure.
  return (Record<T>::field(r, out, I) && ...);
}

// Fills out from either form and leaves alone the fields the input does not give, so out should
// come in with its defaults set.
template <class T>
bool decode_record(R& r, T& out) {
  using Desc = Record<T>;
  constexpr std::size_t n = Desc::kFields.size();
  std::uint8_t m;
  if (!r.read_marker(m)) return false;
  if (R::is_array(m)) {
    std::uint32_t len;
    if (!r.read_container_len(m, len) || !r.enter()) return false;
    if (len == n) {
      if (!decode_fields(r, out, std::make_index_sequence<n>{})) return false;
    } else {
      // A shorter array fills the leading fields only: with length 2, a Chunk gets id and
      // compressed_size and keeps its default uncompressed_size.
      for (std::size_t i = 0; i < std::min<std::size_t>(len, n); ++i) {
        if (!Desc::field(r, out, i)) return false;
      }
    }
    // Tested after the known fields are decoded, so a bad value among them is reported before the
    // wrong length is.
    if (len > n) return r.fail(fmt::format("array had incorrect length, expected {}", n));
    r.leave();
    return true;
  }
  if (!R::is_map(m)) return r.invalid_type(m, Desc::kDescription);
  std::uint32_t len;
  if (!r.read_container_len(m, len) || !r.enter()) return false;
  // One bit per field position, which limits a record to 32 fields; the largest here, File, has
  // 14.
  std::uint32_t seen = 0;
  for (std::uint32_t e = 0; e < len; ++e) {
    std::size_t index = kUnknown;
    if (!read_key<T>(r, index)) return false;
    // The value of an unknown key must still be consumed, or its bytes would be taken for the next
    // key. Unknown keys are not recorded in seen and may repeat.
    if (index == kUnknown) {
      std::uint8_t vm;
      if (!r.read_marker(vm) || !r.skip(vm)) return false;
      continue;
    }
    // Works on the position, not on the key as written, so "id" followed by the integer key 0 is a
    // duplicate too.
    if (seen & (1u << index)) return r.fail(fmt::format("duplicate field `{}`", Desc::kFields[index]));
    seen |= 1u << index;
    if (!Desc::field(r, out, index)) return false;
  }
  r.leave();
  return true;
}

}  // namespace

PatcherResult<Manifest> decode_msgpack(std::span<const std::uint8_t> body) {
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "decode_msgpack",
                          {runtime::log::field("body_bytes", body.size())});
  MsgpackReader reader(body.data(), body.size());
  Manifest manifest;
  // On failure the partly filled manifest is dropped and the reader's error text goes into the
  // returned error.
  if (!decode_record(reader, manifest)) {
    return std::unexpected(PatcherError::invalid_data("Error decoding msgpack manifest body: " + reader.error()));
  }
  return manifest;
}

}  // namespace patcher::patch::manifest_codec
