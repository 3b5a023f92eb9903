/*
 * Turns the bytes of an update manifest into the version, URL and signature for this platform, and
 * ranks versions so that a caller can tell whether the offered one is newer. Parsing a version
 * strips build data and splits off the pre-release part, then checks the three numbers and each
 * identifier; the comparison relies on those checks having passed. The remaining functions decide
 * whether updating is switched off and build the JSON status objects. Everything works on its
 * arguments alone, with no shared state.
 */
#include "launcher/updates/update_manifest.hpp"

#include <charconv>

namespace launcher::updates {
namespace {

// Takes plain decimal digits only: empty text, a leading zero ("0" itself is fine), a sign and
// values beyond 64 bits give nothing. Comparing `end` catches input such as "12a", where
// from_chars stops after 12 and still reports success.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Keeps empty pieces, so "1..2" gives three and empty text gives one; the parser then rejects the
// empty piece. Letting `i` reach s.size() pushes the last piece, which no separator follows.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  // Build data is cut first because it may hold dashes: in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  SemanticVersion v;
  auto major = number(parts[0]);
  auto minor = number(parts[1]);
  auto patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos) {
        return std::nullopt;
      }
      // All-digit identifiers beyond 64 bits fail here too, so operator<=> can dereference
      // number() for any parsed version.
      if (is_numeric(id) && !number(id)) return std::nullopt;  // leading zero
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  if (prerelease.empty() || other.prerelease.empty()) {
    // false sorts below true, so the side without identifiers ranks higher: 1.0.0 is above
    // 1.0.0-rc.1, and two releases are equal.
    return prerelease.empty() <=> other.prerelease.empty();
  }
  for (std::size_t i = 0; i < std::min(prerelease.size(), other.prerelease.size()); ++i) {
    const auto& a = prerelease[i];
    const auto& b = other.prerelease[i];
    if (a == b) continue;
    const bool an = is_numeric(a);
    const bool bn = is_numeric(b);
    // Compared as numbers, beta.2 is below beta.11; as text it would be above.
    if (an && bn) return *number(a) <=> *number(b);
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
  }
  // The shared identifiers all match, so the longer list ranks higher: rc.1 is above rc.
  return prerelease.size() <=> other.prerelease.size();
}

std::expected<UpdateEntry, std::string> parse_update_manifest(std::string_view bytes) {
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
  auto text_of = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The version is read from the top level even when `platforms` supplies the URL and signature.
  auto version = text_of(doc, "version");
  if (!version || !SemanticVersion::parse(*version)) {
    return std::unexpected(std::string("the update manifest has no valid `version`"));
  }
  const nlohmann::json* entry = &doc;
  // Once `platforms` exists, a top-level `url` is no fallback. The contains() test must come
  // before operator[], which would insert a null entry for a missing key.
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object() || !platforms->contains(kPlatformKey)) {
      return std::unexpected("the update manifest has no entry for " + std::string(kPlatformKey));
    }
    entry = &(*platforms)[std::string(kPlatformKey)];
  }
  if (!entry->is_object()) return std::unexpected("the update manifest has no entry for " + std::string(kPlatformKey));
  auto url = text_of(*entry, "url");
  auto signature = text_of(*entry, "signature");
  if (!url || !signature) return std::unexpected(std::string("the update manifest entry lacks `url` or `signature`"));
  return UpdateEntry{*version, *url, *signature};
}

std::optional<UpdateDisabledReason> update_disabled_reason(const migration::Verification& verification,
                                                           distribution::Distribution distribution) {
  // Tested first, so a verification run of a copy Veyra updates reports the migration reason.
  if (verification.is_active()) return UpdateDisabledReason::MigrationVerification;
  if (distribution == distribution::Distribution::Veyra) return UpdateDisabledReason::Veyra;
  return std::nullopt;
}

std::string_view reason_text(UpdateDisabledReason reason) {
  return reason == UpdateDisabledReason::MigrationVerification ? "migration_verification" : "veyra";
}

nlohmann::ordered_json disabled_status(UpdateDisabledReason reason) {
  nlohmann::ordered_json out;
  out["status"] = "disabled";
  out["reason"] = reason_text(reason);
  return out;
}

nlohmann::ordered_json not_available_status() {
  nlohmann::ordered_json out;
  out["status"] = "not_available";
  return out;
}

nlohmann::ordered_json available_status(std::string_view version, std::string_view current) {
  nlohmann::ordered_json out;
  out["status"] = "available";
  out["version"] = version;
  out["currentVersion"] = current;
  return out;
}

}  // namespace launcher::updates
