/*
 * Stores an InstallerContext as a small INI-like text and reads it back strictly. write_context
 * checks the text values, encodes them and saves the file; read_context limits the size and hands
 * the bytes to decode_context. Both directions share check_context_value, so a value that could
 * break the line format is refused on writing as well as on reading.
 */
#include "stepwell/engine/context_file.hpp"

#include "stepwell/engine/failure.hpp"

#include "stepwell/windows/text.hpp"

#include <array>
#include <map>
#include <optional>
#include <vector>

namespace stepwell {
namespace {

// Generous for real contexts: seven text values of at most 999 UTF-16 units take 13,986 bytes,
// plus the short keys and flags.
constexpr std::size_t kMaxContextBytes = 65536;
// The first seven entries must stay in the order of the texts array in decode_context, which pairs
// keys and members by index. A key missing here is rejected as unexpected.
constexpr std::array<std::string_view, 10> kKeys = {"sid",     "temp",      "desktop", "programs", "local",
                                                    "roaming", "directory", "scope",   "legacy",   "elevate"};


}  // namespace

// The length counts UTF-16 units, not bytes: 999 pass and 1000 fail. Line breaks are refused
// because each field occupies one line, and a break inside a value would start another.
std::expected<std::string, std::string> check_context_value(std::string_view value) {
  const char* bad = "An installer context value is empty, too long, or malformed.";
  if (value.empty() || !windows::is_valid_utf8(value) || windows::utf16_length(value) >= 1000) return fail(bad);
  for (char c : value)
    if (c == '\0' || c == '\r' || c == '\n') return fail(bad);
  return std::string(value);
}

std::expected<std::string, std::string> check_context_path(std::string_view path) {
  if (!windows::is_valid_utf8(path)) return fail("Installer paths must contain valid Unicode.");
  return check_context_value(path);
}

// Does no checking of its own; write_context validates the values first. The result starts with
// the FF FE byte order mark, which decode_context uses to recognize UTF-16.
std::string encode_context(const InstallerContext& c) {
  std::string text = "[context]\r\n";
  auto line = [&](std::string_view key, std::string_view value) {
    text.append(key).append("=").append(value).append("\r\n");
  };
  line("sid", c.sid);
  line("temp", c.temp);
  line("desktop", c.desktop);
  line("programs", c.programs);
  line("local", c.local);
  line("roaming", c.roaming);
  line("directory", c.directory);
  line("scope", c.scope == RegistryScope::machine ? "machine" : "user");
  line("legacy", c.legacy ? "1" : "0");
  line("elevate", c.elevate ? "1" : "0");
  return "\xff\xfe" + windows::to_utf16le(windows::raw_to_utf16(text));
}

std::expected<InstallerContext, std::string> decode_context(std::string_view bytes) {
  if (bytes.size() > kMaxContextBytes) return fail("The installer context is too large.");
  std::string text;
  // The byte FF cannot occur in valid UTF-8, so the mark cleanly separates the two accepted
  // encodings.
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xff\xfe") {
    // The mark itself is two bytes, so an odd total means the last UTF-16 unit is cut in half.
    if (bytes.size() % 2 != 0) return fail("The installer context has invalid UTF-16 encoding.");
    auto decoded = windows::utf16_to_utf8(windows::from_utf16le(bytes.substr(2)));
    if (!decoded) return fail("The installer context has invalid UTF-16 encoding.");
    text = std::move(*decoded);
  } else {
    if (!windows::is_valid_utf8(bytes)) return fail("The installer context has invalid UTF-8 encoding.");
    text = std::string(bytes);
  }
  std::string_view rest = text;
  while (rest.starts_with("\xef\xbb\xbf")) rest.remove_prefix(3);

  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    // A last line without a line feed is still accepted. Text that ends in a line feed adds no
    // empty line, because rest is then empty and the loop stops.
    if (lf == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(lf + 1);
  }
  if (lines.empty() || lines[0] != "[context]") return fail("The installer context header is missing.");

  // The keys are views into text, which must therefore stay alive and unchanged while this map is
  // in use. The values are copies.
  std::map<std::string_view, std::string> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Splits at the first equals sign, so "temp=C:\a=b" keeps "C:\a=b" as its value. A blank line
    // has no equals sign and makes the whole file malformed.
    std::size_t eq = lines[i].find('=');
    if (eq == std::string_view::npos) return fail("Malformed installer context.");
    std::string_view key = lines[i].substr(0, eq);
    std::string_view value = lines[i].substr(eq + 1);
    bool known = false;
    for (auto k : kKeys) known = known || k == key;
    if (!known) return fail("Unexpected installer context field.");
    auto checked = check_context_value(value);
    if (!checked) return std::unexpected(checked.error());
    if (!fields.emplace(key, std::move(*checked)).second) return fail("Duplicate installer context field.");
  }

  InstallerContext c;
  std::array<std::string*, 7> texts = {&c.sid, &c.temp, &c.desktop, &c.programs, &c.local, &c.roaming, &c.directory};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto it = fields.find(kKeys[i]);
    if (it == fields.end()) return fail("Missing installer context field: " + std::string(kKeys[i]));
    *texts[i] = it->second;
  }
  auto scope = fields.find("scope");
  if (scope == fields.end()) return fail("Missing installer context field: scope");
  if (scope->second == "user") c.scope = RegistryScope::user;
  else if (scope->second == "machine") c.scope = RegistryScope::machine;
  else return fail("Invalid installer registry scope.");
  // Both flags must be present and exactly 1 or 0; words such as "true" are refused instead of
  // being read as false.
  for (auto [key, flag] : {std::pair<std::string_view, bool*>{"legacy", &c.legacy}, {"elevate", &c.elevate}}) {
    auto it = fields.find(key);
    if (it == fields.end()) return fail("Missing installer context field: " + std::string(key));
    if (it->second == "1") *flag = true;
    else if (it->second == "0") *flag = false;
    else return fail("Invalid installer context flag.");
  }
  return c;
}

std::expected<InstallerContext, std::string> read_context(windows::FileSystem& fs, std::string_view path) {
  auto size = fs.file_size(path);
  if (!size) return fail("Could not read the installer context: " + windows::os_error(size.error().code));
  if (*size > kMaxContextBytes) return fail("The installer context is too large.");
  // The file may grow after its size was taken. The limit is one byte above the maximum, so an
  // oversized result still fails the size check in decode_context.
  auto bytes = fs.read_file(path, kMaxContextBytes + 1);
  if (!bytes) return fail("Could not read the installer context: " + windows::os_error(bytes.error().error.code));
  return decode_context(*bytes);
}

// All text values are checked before the file is touched, so an invalid context leaves an existing
// file as it was. Scope and flags need no check because encode_context writes them from fixed
// words.
std::expected<void, std::string> write_context(windows::FileSystem& fs, const InstallerContext& c,
                                               std::string_view path) {
  if (auto v = check_context_value(c.sid); !v) return std::unexpected(v.error());
  for (const std::string* p : {&c.temp, &c.desktop, &c.programs, &c.local, &c.roaming, &c.directory}) {
    if (auto v = check_context_path(*p); !v) return std::unexpected(v.error());
  }
  auto written = fs.write_file(path, encode_context(c));
  if (!written) return fail("Could not save the installer context: " + windows::os_error(written.error().code));
  return {};
}

}  // namespace stepwell
