#pragma once
// The game's Unreal-style configuration file as a list of lines. The agent
// understands only sections, key=value lines, comments and blank lines;
// every other line is carried through as its text. Nothing is case-folded;
// duplicates and order stay as read. Reading and rendering are pure: a read
// followed by a render normalises line endings to "\n", strips the white
// space around keys, values and section names, and keeps comments and
// unrecognised lines byte for byte.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace duskline::unreal_ini_config {

struct IniBlank {
  bool operator==(const IniBlank&) const = default;
};
struct IniComment {
  std::string text;  // the whole line as read
  bool operator==(const IniComment&) const = default;
};
struct IniSection {
  std::string name;  // trimmed, without the brackets
  bool operator==(const IniSection&) const = default;
};
struct IniKeyValue {
  std::string key;
  std::string value;
  std::optional<std::string> section;  // the header above it; none before the first
  bool operator==(const IniKeyValue&) const = default;
};
struct IniRaw {
  std::string text;  // the whole line as read
  bool operator==(const IniRaw&) const = default;
};

using IniLine = std::variant<IniBlank, IniComment, IniSection, IniKeyValue, IniRaw>;

// Cuts UTF-8 text at "\n" (a "\r" before it belongs to the ending; a final
// "\n" starts no further line) and classifies each line by its trimmed text.
std::vector<IniLine> parse_lines(std::string_view text);

// Every line followed by "\n"; an empty list is an empty text.
std::string render_lines(const std::vector<IniLine>& lines);

// Applies `values` to `lines` in ascending byte order of the keys. A key
// names a section and a key ("[Section]Key", "Section/Key" split at the
// last "/", or a bare key): the last line of that section and key gets the
// value; otherwise the line goes before the header after the section's
// first header, at the end for a key without section, or into a new
// section appended at the end (after a blank line when the list does not
// end with one). Exact, case-sensitive comparisons; cannot fail.
void split_section_keys(std::vector<IniLine>& lines, std::map<std::string, std::string> values);

// The section and key a setting name gives (exposed for its table).
struct SettingName {
  std::optional<std::string> section;
  std::string key;
  bool operator==(const SettingName&) const = default;
};
SettingName split_setting_name(std::string_view name);

}  // namespace duskline::unreal_ini_config
