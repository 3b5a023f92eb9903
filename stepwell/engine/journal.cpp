/*
 * Converts the recovery journal to and from compact JSON and checks its content. Encoding writes
 * the text by hand in a fixed key order; decoding parses strictly and checks shape and types
 * alone. A decoded journal is therefore not yet known to belong to an installation:
 * validate_journal has to compare it with the directory, scope and SID, and check its binaries and
 * registry snapshots. Failures come back as messages, without a partial result.
 */
#include "stepwell/engine/journal.hpp"

#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

namespace stepwell {

namespace {

// The position is the JournalStage value: stage_name indexes with the enum and read_journal casts
// a position back. Reordering one without the other would swap stages silently.
constexpr std::array<std::string_view, 4> kStageNames = {"backing_up", "prepared", "committed", "rolled_back"};

// Appends a JSON string in the written form; false for invalid UTF-8.
bool put_string(std::string& out, std::string_view text) {
  // On refusal nothing is appended, which leaves the surrounding JSON incomplete; the caller has
  // to discard it.
  if (!windows::is_valid_utf8(text)) return false;
  out += '"';
  // Read as unsigned, so the bytes of multi-byte characters (0x80 and up) do not turn negative and
  // fall under the control character test. They are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return true;
}

// Does no escaping, so it suits just plain literal names such as those used here.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

using Json = nlohmann::json;

// Parses with duplicate keys refused (the library keeps the last one).
std::optional<Json> parse_strict(std::string_view bytes) {
  // One set of names per open object, pushed and popped with it. The same key may thus appear in
  // sibling or nested objects, while a repeat within one object is caught.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    else if (event == Json::parse_event_t::object_end) keys.pop_back();
    else if (event == Json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    // Keeps the element and lets parsing go on; the flag is judged once at the end.
    return true;
  };
  // The last argument turns exceptions off, so malformed input gives a discarded value instead of
  // a throw.
  Json j = Json::parse(bytes.begin(), bytes.end(), callback, false);
  if (j.is_discarded() || duplicate) return std::nullopt;
  return j;
}

// An object with exactly these keys.
bool has_exactly(const Json& j, std::initializer_list<std::string_view> names) {
  // Equal size together with every name being present rules out extra keys, provided the names
  // given are distinct.
  if (!j.is_object() || j.size() != names.size()) return false;
  for (auto n : names)
    if (!j.contains(n)) return false;
  return true;
}

// Callers pass the largest value of their target type as `max`, so the casts that follow cannot
// drop bits.
std::optional<std::uint64_t> unsigned_at_most(const Json& j, std::uint64_t max) {
  if (!j.is_number_unsigned()) return std::nullopt;  // negatives, fractions, exponents
  auto v = j.get<std::uint64_t>();
  if (v > max) return std::nullopt;
  return v;
}

std::optional<std::string> text(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::optional<RegistryValue> read_value(const Json& j) {
  // Has to come before the lookups below: operator[] on a const object with a missing key is
  // undefined behaviour in this library.
  if (!has_exactly(j, {"name", "kind", "data"})) return std::nullopt;
  RegistryValue v;
  auto name = text(j["name"]);
  // Accepts whatever fits 32 bits; value_fits_kind later decides which kinds are supported.
  auto kind = unsigned_at_most(j["kind"], 0xFFFF'FFFFu);
  if (!name || !kind || !j["data"].is_array()) return std::nullopt;
  v.name = *name;
  v.kind = static_cast<std::uint32_t>(*kind);
  v.data.reserve(j["data"].size());
  for (const auto& b : j["data"]) {
    auto byte = unsigned_at_most(b, 255);
    if (!byte) return std::nullopt;
    // Each array element becomes one raw byte: [65,0] yields a two-byte string, "A" followed by
    // NUL.
    v.data += static_cast<char>(*byte);
  }
  return v;
}

std::optional<RegistrySnapshot> read_snapshot(const Json& j) {
  if (!has_exactly(j, {"key", "exists", "values"})) return std::nullopt;
  auto key = text(j["key"]);
  if (!key || !j["exists"].is_boolean() || !j["values"].is_array()) return std::nullopt;
  RegistrySnapshot s{*key, j["exists"].get<bool>(), {}};
  for (const auto& v : j["values"]) {
    auto value = read_value(v);
    if (!value) return std::nullopt;
    s.values.push_back(std::move(*value));
  }
  return s;
}

// Checks structure alone. Version, directory, SID and binaries are taken as found and judged by
// validate_journal.
std::optional<Journal> read_journal(const Json& j) {
  if (!has_exactly(j, {"version", "directory", "stage", "scope", "sid", "binaries", "registration"}))
    return std::nullopt;
  Journal out;
  auto version = unsigned_at_most(j["version"], 0xFFFF'FFFFu);
  auto directory = text(j["directory"]);
  auto stage = text(j["stage"]);
  auto scope = text(j["scope"]);
  auto sid = text(j["sid"]);
  if (!version || !directory || !stage || !scope || !sid) return std::nullopt;
  if (!j["binaries"].is_array() || !j["registration"].is_array()) return std::nullopt;
  out.version = static_cast<std::uint32_t>(*version);
  out.directory = *directory;
  auto found = std::find(kStageNames.begin(), kStageNames.end(), *stage);
  if (found == kStageNames.end()) return std::nullopt;
  // The position becomes the enum value: "committed" is found at index 2, which is
  // JournalStage::committed.
  out.stage = static_cast<JournalStage>(found - kStageNames.begin());
  if (*scope == "user") out.scope = RegistryScope::user;
  else if (*scope == "machine") out.scope = RegistryScope::machine;
  else return std::nullopt;
  out.sid = *sid;
  for (const auto& b : j["binaries"]) {
    auto name = text(b);
    if (!name) return std::nullopt;
    out.binaries.push_back(*name);
  }
  for (const auto& s : j["registration"]) {
    auto snapshot = read_snapshot(s);
    if (!snapshot) return std::nullopt;
    out.registration.push_back(std::move(*snapshot));
  }
  return out;
}

// A decimal number in canonical form (digits only, no leading zero) at most `max`.
bool canonical_number(std::string_view part, std::uint64_t max) {
  // The largest 64-bit value has 20 digits. A 20-digit number can still overflow, which from_chars
  // reports through `ec`.
  if (part.empty() || part.size() > 20) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // The end test refuses trailing characters: for "12a" parsing succeeds but stops at the "a".
  return ec == std::errc{} && end == part.data() + part.size() && v <= max;
}

// Checks that the byte count, and for some kinds the trailing zero bytes, agree with the kind. An
// unlisted kind is refused.
bool value_fits_kind(const RegistryValue& v) {
  const auto& d = v.data;
  // The size tests stand left of the calls to this, so size() - n cannot wrap. For the bytes 41 00
  // 00 00, tail_zero(2) searches from index 2, finds nothing but zeros and returns true.
  auto tail_zero = [&](std::size_t n) { return d.find_first_not_of('\0', d.size() - n) == std::string::npos; };
  switch (v.kind) {
    case 1:
    case 2: return d.size() >= 2 && d.size() % 2 == 0 && tail_zero(2);
    case 3: return true;
    case 4: return d.size() == 4;
    case 7: return d.size() >= 4 && d.size() % 2 == 0 && tail_zero(4);
    case 11: return d.size() == 8;
    default: return false;
  }
}

}  // namespace

std::string_view stage_name(JournalStage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }

std::expected<std::string, std::string> encode_journal(const Journal& journal) {
  const std::string refused = "Cannot serialize migration recovery journal.";
  std::string out = "{";
  put_key(out, "version");
  out += std::to_string(journal.version);
  out += ',';
  put_key(out, "directory");
  bool ok = put_string(out, journal.directory);
  out += ',';
  put_key(out, "stage");
  // put_string stands left of `&&` so that it runs even after an earlier failure; `ok` remembers a
  // refusal to the end.
  ok = put_string(out, stage_name(journal.stage)) && ok;
  out += ',';
  put_key(out, "scope");
  ok = put_string(out, journal.scope == RegistryScope::user ? "user" : "machine") && ok;
  out += ',';
  put_key(out, "sid");
  ok = put_string(out, journal.sid) && ok;
  out += ',';
  put_key(out, "binaries");
  out += '[';
  for (std::size_t i = 0; i < journal.binaries.size(); ++i) {
    if (i) out += ',';
    ok = put_string(out, journal.binaries[i]) && ok;
  }
  out += "],";
  put_key(out, "registration");
  out += '[';
  for (std::size_t i = 0; i < journal.registration.size(); ++i) {
    const auto& s = journal.registration[i];
    if (i) out += ',';
    out += '{';
    put_key(out, "key");
    ok = put_string(out, s.key) && ok;
    out += ',';
    put_key(out, "exists");
    out += s.exists ? "true" : "false";
    out += ',';
    put_key(out, "values");
    out += '[';
    for (std::size_t k = 0; k < s.values.size(); ++k) {
      const auto& v = s.values[k];
      if (k) out += ',';
      out += '{';
      put_key(out, "name");
      ok = put_string(out, v.name) && ok;
      out += ',';
      put_key(out, "kind");
      out += std::to_string(v.kind);
      out += ',';
      put_key(out, "data");
      out += '[';
      for (std::size_t b = 0; b < v.data.size(); ++b) {
        if (b) out += ',';
        // The cast writes byte 0xFF as 255. A signed char would give -1, which the reader refuses.
        out += std::to_string(static_cast<unsigned char>(v.data[b]));
      }
      out += "]}";
    }
    out += "]}";
    // Ends the work early once the text is too long. The remaining snapshots are then left out,
    // but the text only grows from here, so the size test below refuses it.
    if (out.size() > kJournalLimit) break;
  }
  out += "]}";
  // Every text is checked: a journal the reader would refuse is never written.
  if (!ok) return std::unexpected(refused);
  if (out.size() > kJournalLimit) return std::unexpected("Migration recovery journal exceeds the supported size.");
  return out;
}

// Bad syntax, a repeated key and a wrong shape share one message.
std::expected<Journal, std::string> decode_journal(std::string_view bytes) {
  auto j = parse_strict(bytes);
  if (!j) return std::unexpected(std::string(kInvalidJournal));
  auto journal = read_journal(*j);
  if (!journal) return std::unexpected(std::string(kInvalidJournal));
  return std::move(*journal);
}

bool is_canonical_account_sid(std::string_view text) {
  // These are the well-known Windows SIDs of LocalSystem, LocalService and NetworkService, which
  // are not a user's account.
  if (text == "S-1-5-18" || text == "S-1-5-19" || text == "S-1-5-20") return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits at every dash and keeps empty parts, so a doubled or trailing dash shows up as an empty
  // part that the checks below refuse. "S-1-5-21-7" gives S, 1, 5, 21 and 7.
  while (true) {
    auto dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // S, the revision and the authority take three parts, which leaves room for 1 to 15
  // subauthorities. The authority may use 48 bits and each subauthority 32.
  if (parts.size() < 4 || parts.size() > 18 || parts[0] != "S" || parts[1] != "1") return false;
  if (!canonical_number(parts[2], (std::uint64_t{1} << 48) - 1)) return false;
  for (std::size_t i = 3; i < parts.size(); ++i)
    if (!canonical_number(parts[i], 0xFFFF'FFFFu)) return false;
  return true;
}

std::expected<void, std::string> validate_registration_snapshot(const std::vector<RegistrySnapshot>& snapshots) {
  const std::string bad_snapshot = "Invalid registration recovery snapshot.";
  const std::string bad_value = "Invalid registration recovery value.";
  if (snapshots.size() != kRegistrationKeys.size()) return std::unexpected(bad_snapshot);
  // Counts data bytes across the snapshots together, not per key; exactly 1,048,576 still passes.
  std::size_t total = 0;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const auto& s = snapshots[i];
    // Keys must match kRegistrationKeys in order as well as in spelling, and a key recorded as
    // absent cannot carry values.
    if (s.key != kRegistrationKeys[i] || (!s.exists && !s.values.empty())) return std::unexpected(bad_snapshot);
    // Registry value names ignore case in Windows, so "Path" and "PATH" would mean the same value
    // and one would overwrite the other on restore. The set is new for each key, since different
    // keys may share names.
    std::set<std::string> lowered;
    for (const auto& v : s.values) {
      total += v.data.size();
      if (total > 1'048'576) return std::unexpected(bad_value);
      // UTF-8 validity is settled before the name is measured and lowercased below.
      if (v.name.find('\0') != std::string::npos || !windows::is_valid_utf8(v.name)) return std::unexpected(bad_value);
      if (windows::utf16_length(v.name) > 16'383) return std::unexpected(bad_value);
      if (!lowered.insert(windows::full_lower(v.name)).second) return std::unexpected(bad_value);
      if (!value_fits_kind(v)) return std::unexpected(bad_value);
    }
  }
  return {};
}

// Ties a journal to this installation. Directories are compared as paths, while scope and SID must
// be identical and the SID must also be canonical. The stage is not judged here.
std::expected<void, std::string> validate_journal(const Installation& installation, const Journal& journal) {
  const auto& context = installation.context;
  bool ok = journal.version == 3 && windows::paths_equal(journal.directory, installation.directory) &&
            journal.scope == context.scope && journal.sid == context.sid && is_canonical_account_sid(journal.sid);
  std::set<std::string_view> seen;
  for (const auto& b : journal.binaries) {
    bool owned = std::find(kOwnedBinaries.begin(), kOwnedBinaries.end(), b) != kOwnedBinaries.end();
    // A binary outside kOwnedBinaries or listed twice spoils the journal; an empty list is
    // accepted.
    if (!owned || !seen.insert(b).second) ok = false;
  }
  // Tested before the snapshots, so a journal of another installation gets the invalid-journal
  // message whatever state its registry data is in.
  if (!ok) return std::unexpected(std::string(kInvalidJournal));
  return validate_registration_snapshot(journal.registration);
}

}  // namespace stepwell
