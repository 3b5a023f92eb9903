/*
 * Reads four known entries out of a LevelDB copy of the browser's local storage and returns them
 * as UTF-8. read_web_storage walks over all keys, splits each into origin and entry name, matches
 * the name against kNames and decodes the value with decode_text. Values are collected separately
 * for two origins and joined per slot at the end. Names and values share one encoding: a first
 * byte of 1 means one byte per character, 0 means UTF-16 with the low byte first.
 */
#include "launcher/core/legacy_storage/web_storage.hpp"

#include <array>
#include <memory>

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include "platform/paths/path_text.hpp"

namespace launcher::legacy_storage {
namespace {

// The numeric values index the Values arrays, so a new slot also needs a larger array there and an
// entry in kNames.
enum class Slot { LauncherSettings, SettingsLauncher, Language, OAuthToken };

struct KnownName {
  Slot slot;
  std::string_view name;
  // When set, an entry under the fallback origin is ignored; this holds for the OAuth token.
  bool primary_origin_only;
};

constexpr std::array<KnownName, 4> kNames{{
    {Slot::LauncherSettings, "launcher_settings", false},
    {Slot::SettingsLauncher, "settings-launcher", false},
    {Slot::Language, "orvalinde-language", false},
    {Slot::OAuthToken, "orvalinde.oauth.token", true},
}};

constexpr std::string_view kPrimaryOrigin = "app://-";
constexpr std::string_view kFallbackOrigin = "file://";

// Compares without decoding. For the name "ab" both 01 61 62 and 00 61 00 62 00 match; the second
// form works because the known names are ASCII, so each high byte must be zero.
bool matches_encoded(std::string_view encoded, std::string_view name) {
  if (encoded.empty()) return false;
  const auto body = encoded.substr(1);
  if (encoded[0] == '\x01') return body == name;
  if (encoded[0] != '\x00' || body.size() != name.size() * 2) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (body[2 * i] != name[i] || body[2 * i + 1] != '\0') return false;
  }
  return true;
}

using Values = std::array<std::optional<std::string>, 4>;

}  // namespace

// A lone prefix byte gives an empty string; no bytes at all, another prefix, an odd UTF-16 length
// or an unpaired surrogate gives nullopt.
std::optional<std::string> decode_text(std::string_view encoded) {
  if (encoded.empty()) return std::nullopt;
  const auto body = encoded.substr(1);
  std::string out;
  if (encoded[0] == '\x01') {
    // Each byte is its own code point, so E9 becomes U+00E9, two bytes in UTF-8. The unsigned type
    // keeps bytes from 80 up from turning negative.
    for (unsigned char c : body) platform::paths::append_utf8(out, c);
    return out;
  }
  if (encoded[0] != '\x00' || body.size() % 2 != 0) return std::nullopt;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(body[2 * i]) |
                                 (static_cast<unsigned char>(body[2 * i + 1]) << 8));
  };
  const std::size_t units = body.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const char16_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600, all in hex. The
      // extra step of i skips the low half.
      platform::paths::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      platform::paths::append_utf8(out, u);
    }
  }
  return out;
}

std::expected<LegacyProfileValues, std::string> read_web_storage(const std::filesystem::path& copy) {
  leveldb::Options options;
  options.create_if_missing = false;
  options.reuse_logs = false;
  leveldb::DB* raw = nullptr;
  // Opening replays the database's log and may write files, which is why this is given a copy.
  // With create_if_missing off, a folder without a database is an error and not an empty result.
  if (!leveldb::DB::Open(options, copy.string(), &raw).ok()) {
    return std::unexpected(std::string("legacy_storage_invalid_database"));
  }
  std::unique_ptr<leveldb::DB> db(raw);
  // Declared after db so that it is destroyed first; LevelDB needs its iterators gone before the
  // database closes.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  Values primary;
  Values fallback;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string_view key(it->key().data(), it->key().size());
    if (key.empty() || key[0] != '_') continue;
    const auto zero = key.find('\0', 1);
    if (zero == std::string_view::npos) continue;
    const auto origin = key.substr(1, zero - 1);
    const bool is_primary = origin == kPrimaryOrigin;
    if (!is_primary && origin != kFallbackOrigin) continue;
    const auto encoded_name = key.substr(zero + 1);
    for (const auto& known : kNames) {
      if (known.primary_origin_only && !is_primary) continue;
      if (!matches_encoded(encoded_name, known.name)) continue;
      auto text = decode_text(std::string_view(it->value().data(), it->value().size()));
      // One known entry that cannot be decoded fails the whole read; unknown entries are not
      // decoded.
      if (!text) return std::unexpected(std::string("legacy_storage_invalid_value"));
      (is_primary ? primary : fallback)[static_cast<std::size_t>(known.slot)] = std::move(*text);
      break;
    }
  }
  // Valid() turns false on a read error as well as at the end, so only the status tells a full
  // walk from a broken one.
  if (!it->status().ok()) return std::unexpected(std::string("legacy_storage_invalid_database"));
  // Chosen slot by slot, so the result can mix both origins. A primary value that is present but
  // empty still wins over the fallback.
  auto pick = [&](Slot slot) {
    const auto i = static_cast<std::size_t>(slot);
    return primary[i] ? primary[i] : fallback[i];
  };
  return LegacyProfileValues{pick(Slot::LauncherSettings), pick(Slot::SettingsLauncher), pick(Slot::Language),
                             pick(Slot::OAuthToken)};
}

}  // namespace launcher::legacy_storage
