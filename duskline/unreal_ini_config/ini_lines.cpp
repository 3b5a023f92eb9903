/*
 * Turns ini text into typed lines and back, and edits the typed list in place. Parsing carries the
 * current section from line to line and tags each key with it, so an update can match a key
 * without looking for its header. Rendering ignores that tag and writes the lines in list order.
 */
#include "duskline/unreal_ini_config/ini_lines.hpp"

#include "platform/paths/path_text.hpp"

namespace duskline::unreal_ini_config {

namespace {

using platform::paths::trim_unicode;

// The order of the tests matters: "; a=b" is a comment and "[a=b]" a section, though both hold an
// equals sign. `section` changes only at a header with a name, so "[ ]" leaves the current one in
// force and ends up as a raw line.
IniLine classify(std::string_view line, std::optional<std::string>& section) {
  const std::string_view t = trim_unicode(line);
  if (t.empty()) return IniBlank{};
  if (t.front() == '#' || t.front() == ';') return IniComment{std::string(line)};
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') {
    const std::string_view name = trim_unicode(t.substr(1, t.size() - 2));
    if (!name.empty()) {
      section = std::string(name);
      return IniSection{std::string(name)};
    }
  }
  // Cuts at the first equals sign: "A=b=c" gives key "A" and value "b=c". With nothing before the
  // sign, as in "=x", the line stays raw.
  if (const auto eq = t.find('='); eq != std::string_view::npos) {
    const std::string_view key = trim_unicode(t.substr(0, eq));
    if (!key.empty()) return IniKeyValue{std::string(key), std::string(trim_unicode(t.substr(eq + 1))), section};
  }
  return IniRaw{std::string(line)};
}

}  // namespace

std::vector<IniLine> parse_lines(std::string_view text) {
  std::vector<IniLine> lines;
  std::optional<std::string> section;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(classify(line, section));
  }
  return lines;
}

std::string render_lines(const std::vector<IniLine>& lines) {
  std::string out;
  // A blank line matches no branch and adds just its line feed.
  for (const auto& line : lines) {
    if (const auto* c = std::get_if<IniComment>(&line)) out += c->text;
    else if (const auto* r = std::get_if<IniRaw>(&line)) out += r->text;
    else if (const auto* s = std::get_if<IniSection>(&line)) out += "[" + s->name + "]";
    else if (const auto* kv = std::get_if<IniKeyValue>(&line)) out += kv->key + "=" + kv->value;
    out += '\n';
  }
  return out;
}

SettingName split_setting_name(std::string_view name) {
  const std::string_view t = trim_unicode(name);
  // The bracket form is tried first because a section may itself hold slashes:
  // "[/Script/Engine]/Fps" gives "/Script/Engine" and "Fps".
  if (t.starts_with('[')) {
    if (const auto close = t.find(']', 1); close != std::string_view::npos) {
      std::string_view key = t.substr(close + 1);
      while (key.starts_with('/')) key.remove_prefix(1);
      return {std::string(trim_unicode(t.substr(1, close - 1))), std::string(trim_unicode(key))};
    }
  }
  // "A/B/Key" gives section "A/B". A slash at the very start does not split, so "/Key" stays a
  // bare key, and so does "A/", which has nothing after the slash.
  if (const auto slash = t.rfind('/'); slash != std::string_view::npos && slash > 0) {
    const std::string_view key = trim_unicode(t.substr(slash + 1));
    if (!key.empty()) return {std::string(t.substr(0, slash)), std::string(key)};
  }
  return {std::nullopt, std::string(t)};
}

void split_section_keys(std::vector<IniLine>& lines, std::map<std::string, std::string> values) {
  for (auto& [name, value] : values) {
    auto [section, key] = split_setting_name(name);
    bool replaced = false;
    // Searched from the end, so of two lines A=1 and A=2 in one section only the second changes.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      auto* kv = std::get_if<IniKeyValue>(&*it);
      if (kv && kv->key == key && kv->section == section) {
        kv->value = std::move(value);
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (!section) {
      lines.push_back(IniKeyValue{std::move(key), std::move(value), std::nullopt});
      continue;
    }
    auto header = lines.begin();
    for (; header != lines.end(); ++header)
      if (const auto* s = std::get_if<IniSection>(&*header); s && s->name == *section) break;
    if (header != lines.end()) {
      // For [A], x=1, a blank line and [B], the new key lands between the blank line and [B].
      auto next = std::next(header);
      while (next != lines.end() && !std::holds_alternative<IniSection>(*next)) ++next;
      lines.insert(next, IniKeyValue{std::move(key), std::move(value), std::move(section)});
      continue;
    }
    if (!lines.empty() && !std::holds_alternative<IniBlank>(lines.back())) lines.push_back(IniBlank{});
    // The section is copied here because the next line moves it into the key's tag. A later value
    // for the same section then finds this header and joins it.
    lines.push_back(IniSection{*section});
    lines.push_back(IniKeyValue{std::move(key), std::move(value), std::move(section)});
  }
}

}  // namespace duskline::unreal_ini_config
