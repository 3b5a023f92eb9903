/*
 * Converts a BackgroundRecord to JSON text and back. Reading fills private field structs, whose
 * json_fields functions name the keys and say which may be absent, and whose wrapper types choose
 * a Codec with its own reading rule; read_record_json then moves the result into the public
 * record. Writing does not go through the field structs but builds the document key by key. A new
 * field therefore has to be added in three places: the field struct, the move in read_record_json
 * and write_record_json.
 */
#include "duskline/background_download/record.hpp"

#include <limits>

#include "runtime/json/codec.hpp"

namespace duskline::background_download {
namespace {

using runtime::json::Codec;
using runtime::json::Ordered;
using runtime::json::Reader;
using runtime::json::Status;
using runtime::json::Value;

// Unsigned integers in the agent's files: a negative or fractional number, or
// one past the type's range, is refused by value or by type.
template <class U>
Status read_unsigned(const Reader& r, const Value& v, U& out, std::string_view name) {
  if (v.kind == Value::Kind::Signed) {
    // The sign is tested first because the cast would turn -1 into 18446744073709551615, which is
    // within the range of a 64-bit U and would be accepted.
    if (v.signed_value < 0 || static_cast<std::uint64_t>(v.signed_value) > std::numeric_limits<U>::max())
      return std::unexpected(r.invalid_value(v, name));
    out = static_cast<U>(v.signed_value);
    return {};
  }
  if (v.kind == Value::Kind::Unsigned) {
    // Can only be true for a U narrower than 64 bits: with 32 bits, 4294967295 is kept and
    // 4294967296 refused.
    if (v.unsigned_value > std::numeric_limits<U>::max()) return std::unexpected(r.invalid_value(v, name));
    out = static_cast<U>(v.unsigned_value);
    return {};
  }
  return std::unexpected(r.invalid_type(v, name));
}

// Field types of the file, each with its reading rule.
struct U64 {
  // Wrapped in a type of its own so that Codec can be specialized with the range check above,
  // apart from any codec for the plain integer.
  std::uint64_t value = 0;
};
struct U32 {
  std::uint32_t value = 0;
};
struct StringSet {
  // A set cannot hold duplicates, while the JSON array it is read from can; the Codec below folds
  // them.
  std::set<std::string> value;
};
struct Target {
  // Keyed by the id's bytes, whereas the file has the id as text; the Codec converts each key.
  std::map<patch_state::ProductId, std::string> value;
};

struct ModuleFields {
  runtime::Uuid module_id;
  std::string module_slug;
  std::string pinned_manifest_id;
  std::optional<std::string> manifest_id;
  static constexpr std::string_view json_name = "BackgroundModuleRecord";
  // Keep the order of these calls: a record may also come as an array of its values in field
  // order, so swapping two of them would change how such a file is read.
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("module_id", s.module_id);
    v.required("module_slug", s.module_slug);
    v.required("pinned_manifest_id", s.pinned_manifest_id);
    v.optional("manifest_id", s.manifest_id);
  }
};

struct PassFields {
  Target target;
  U64 downloaded_bytes;
  // Optional so that an absent count stays distinct from 0; it is left out again on writing.
  std::optional<U64> background_remaining_bytes;
  U32 reported_hundredths;
  static constexpr std::string_view json_name = "DownloadPass";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("target", s.target);
    v.required("downloaded_bytes", s.downloaded_bytes);
    v.optional("background_remaining_bytes", s.background_remaining_bytes);
    // The one count that may be missing; the 0 in U32 then stands.
    v.defaulted("reported_hundredths", s.reported_hundredths);
  }
};

struct RecordFields {
  std::vector<ModuleFields> modules;
  StringSet known_paks;
  StringSet base_module_slugs;
  std::optional<PassFields> download_pass;
  static constexpr std::string_view json_name = "BackgroundRecord";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    // The three lists are defaulted, so an empty object is a valid file and gives an empty record.
    v.defaulted("modules", s.modules);
    v.defaulted("known_paks", s.known_paks);
    v.defaulted("base_module_slugs", s.base_module_slugs);
    v.optional("download_pass", s.download_pass);
  }
};

}  // namespace
}  // namespace duskline::background_download

namespace runtime::json {

using duskline::background_download::StringSet;
using duskline::background_download::Target;
using duskline::background_download::U32;
using duskline::background_download::U64;

template <>
struct Codec<U64> {
  static Status read(const Reader& r, const Value& v, U64& out) {
    return duskline::background_download::read_unsigned(r, v, out.value, "u64");
  }
  static Ordered write(const U64& v) { return v.value; }
};

template <>
struct Codec<U32> {
  static Status read(const Reader& r, const Value& v, U32& out) {
    return duskline::background_download::read_unsigned(r, v, out.value, "u32");
  }
  static Ordered write(const U32& v) { return v.value; }
};

template <>
struct Codec<StringSet> {
  static Status read(const Reader& r, const Value& v, StringSet& out) {
    std::vector<std::string> items;
    // The vector's codec does the checking, so an element that is not a string fails the whole
    // list with that codec's error.
    if (auto s = Codec<std::vector<std::string>>::read(r, v, items); !s) return s;
    // Order and repeats are lost here: ["b", "a", "b"] becomes {a, b} and is later written as
    // ["a", "b"].
    out.value = std::set<std::string>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return {};
  }
  static Ordered write(const StringSet& v) {
    Ordered out = Ordered::array();
    // The set iterates in sorted order, so equal sets give the same text.
    for (const auto& item : v.value) out.push_back(item);
    return out;
  }
};

template <>
struct Codec<Target> {
  static Status read(const Reader& r, const Value& v, Target& out) {
    // Unlike the records, a target has no array form: its keys are data, not field names.
    if (v.kind != Value::Kind::Object) return std::unexpected(r.invalid_type(v, "a map"));
    out.value.clear();
    for (const Member& m : v.members) {
      auto id = Uuid::parse(m.key);
      // One key that is not a UUID refuses the whole document instead of being skipped; the error
      // is placed at the end of that key.
      if (!id) return std::unexpected(r.fail(m.key_end, id.error()));
      std::string manifest;
      if (auto s = Codec<std::string>::read(r, m.value, manifest); !s) return s;
      out.value[id->bytes] = std::move(manifest);  // a key given twice keeps its last value
    }
    return {};
  }
};

}  // namespace runtime::json

namespace duskline::background_download {

std::expected<std::string, std::string> write_record_json(const BackgroundRecord& record) {
  Ordered doc = Ordered::object();
  Ordered modules = Ordered::array();
  for (const auto& m : record.modules) {
    Ordered item = Ordered::object();
    item["module_id"] = m.module_id.to_string();
    item["module_slug"] = m.module_slug;
    item["pinned_manifest_id"] = m.pinned_manifest_id;
    // Left out rather than written as null while the pinned manifest is not yet downloaded
    // completely.
    if (m.manifest_id) item["manifest_id"] = *m.manifest_id;
    modules.push_back(std::move(item));
  }
  doc["modules"] = std::move(modules);
  // The temporary StringSet copies the set, which lets writing share the codec's array building.
  doc["known_paks"] = runtime::json::Codec<StringSet>::write(StringSet{record.known_paks});
  doc["base_module_slugs"] = runtime::json::Codec<StringSet>::write(StringSet{record.base_module_slugs});
  if (record.download_pass) {
    const auto& pass = *record.download_pass;
    Ordered target = Ordered::object();
    // The map's keys are raw bytes, so each is turned back into the text form that Uuid::parse
    // reads.
    for (const auto& [id, manifest] : pass.target) target[runtime::Uuid{id}.to_string()] = manifest;
    Ordered p = Ordered::object();
    p["target"] = std::move(target);
    p["downloaded_bytes"] = pass.downloaded_bytes;
    if (pass.background_remaining_bytes) p["background_remaining_bytes"] = *pass.background_remaining_bytes;
    p["reported_hundredths"] = pass.reported_hundredths;
    doc["download_pass"] = std::move(p);
  }
  // dump throws on a string that is not valid UTF-8; the exception is turned into an error value
  // here, so callers need to check only the result.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

runtime::json::Result<BackgroundRecord> read_record_json(std::string_view text) {
  auto fields = runtime::json::read_document<RecordFields>(text);
  if (!fields) return std::unexpected(std::move(fields.error()));
  BackgroundRecord record;
  for (auto& m : fields->modules) {
    // manifest_id is taken as it stands, even when it differs from the pinned id. Reading does not
    // judge completeness; code that needs to know compares the two.
    record.modules.push_back({m.module_id, std::move(m.module_slug), std::move(m.pinned_manifest_id),
                              std::move(m.manifest_id)});
  }
  record.known_paks = std::move(fields->known_paks.value);
  record.base_module_slugs = std::move(fields->base_module_slugs.value);
  if (fields->download_pass) {
    auto& p = *fields->download_pass;
    patch_state::DownloadPass pass;
    pass.target = std::move(p.target.value);
    pass.downloaded_bytes = p.downloaded_bytes.value;
    // Copied only when present, so an unknown remainder does not turn into 0.
    if (p.background_remaining_bytes) pass.background_remaining_bytes = p.background_remaining_bytes->value;
    pass.reported_hundredths = p.reported_hundredths.value;
    record.download_pass = std::move(pass);
  }
  return record;
}

}  // namespace duskline::background_download
