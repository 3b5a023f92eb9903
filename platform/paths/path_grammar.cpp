/*
 * Splits a path text into prefix, root and components and answers questions about location from
 * those pieces. parse_path does the parsing: windows_prefix measures the prefix, then a single
 * scan records components with their end offsets. location_key builds on that result for comparing
 * paths and self_and_ancestors for walking upwards. The views in a ParsedPath point into the
 * caller's text, which has to outlive them; functions returning std::string hand out copies.
 */
#include "platform/paths/path_grammar.hpp"

namespace platform::paths {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_separator(Flavour flavour, bool verbatim, char c) {
  if (flavour == Flavour::Posix) return c == '/';
  return c == '\\' || (!verbatim && c == '/');
}

// The component at the start of `rest` and the text after its separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view rest, bool verbatim) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\' || (!verbatim && rest[i] == '/')) return {rest.substr(0, i), rest.substr(i + 1)};
  }
  return {rest, {}};
}

struct Prefix {
  PrefixKind kind;
  std::size_t length;
};

// The prefix rules of the Windows form. Up to the eighth byte "/" reads as
// "\" when telling the kinds apart, but a verbatim prefix must be written
// with "\" only.
std::optional<Prefix> windows_prefix(std::string_view text) {
  auto sep_at = [&](std::size_t i) { return i < text.size() && (text[i] == '\\' || text[i] == '/'); };
  if (sep_at(0) && sep_at(1)) {
    if (text.size() >= 4 && text[2] == '?' && sep_at(3) && text.substr(0, 4).find('/') == std::string_view::npos) {
      const std::string_view after = text.substr(4);
      if (after.starts_with("UNC\\")) {
        const auto [server, rest] = next_component(after.substr(4), true);
        const auto [share, tail] = next_component(rest, true);
        (void)tail;
        // 8 is the four bytes of "\\?\" plus the four of "UNC\". For "\\?\UNC\server\share" that
        // makes 8 + 6 + 1 + 5 = 20; without a share the prefix stops right after the server.
        return Prefix{PrefixKind::VerbatimUnc, 8 + server.size() + (share.empty() ? 0 : 1 + share.size())};
      }
      // The colon has to end the text or be followed by "\": "\\?\C:foo" is a verbatim name, not a
      // drive.
      if (after.size() >= 2 && is_letter(after[0]) && after[1] == ':' && (after.size() == 2 || after[2] == '\\')) {
        return Prefix{PrefixKind::VerbatimDisk, 6};
      }
      const auto [name, rest] = next_component(after, true);
      (void)rest;
      return Prefix{PrefixKind::Verbatim, 4 + name.size()};
    }
    if (text.size() >= 4 && text[2] == '.' && sep_at(3)) {
      const auto [name, rest] = next_component(text.substr(4), false);
      (void)rest;
      return Prefix{PrefixKind::Device, 4 + name.size()};
    }
    const auto [server, rest] = next_component(text.substr(2), false);
    const auto [share, tail] = next_component(rest, false);
    (void)tail;
    if (!server.empty() && !share.empty()) return Prefix{PrefixKind::Unc, 2 + server.size() + 1 + share.size()};
    // A lone "\\server" gets no prefix. parse_path then reads its first "\" as a root separator,
    // so has_root is true and is_absolute false.
    return std::nullopt;
  }
  if (text.size() >= 2 && is_letter(text[0]) && text[1] == ':') return Prefix{PrefixKind::Disk, 2};
  return std::nullopt;
}

bool is_verbatim(std::optional<PrefixKind> kind) {
  // An empty optional equals none of these, so a path without a prefix is not verbatim.
  return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc || kind == PrefixKind::VerbatimDisk;
}

}  // namespace

bool ParsedPath::has_root() const { return root_separator || (prefix_kind && *prefix_kind != PrefixKind::Disk); }

bool ParsedPath::is_absolute() const {
  if (flavour == Flavour::Posix) return root_separator;
  return has_root() && prefix_kind.has_value();
}

bool ParsedPath::has_parent_component() const {
  for (const auto& c : components) {
    if (c.kind == ComponentKind::ParentDir) return true;
  }
  return false;
}

ParsedPath parse_path(Flavour flavour, std::string_view text) {
  ParsedPath out;
  out.flavour = flavour;
  out.text = text;
  std::size_t at = 0;
  if (flavour == Flavour::Windows) {
    if (auto prefix = windows_prefix(text)) {
      out.prefix_kind = prefix->kind;
      out.prefix = text.substr(0, prefix->length);
      at = prefix->length;
    }
  }
  const bool verbatim = is_verbatim(out.prefix_kind);
  if (at < text.size() && is_separator(flavour, verbatim, text[at])) {
    out.root_separator = true;
    ++at;
  }
  out.root_end = at;
  std::size_t start = at;
  // Runs one step past the last byte so the final piece is recorded too. "C:\a\\b" has root_end 3
  // and gives "a" with end 4 and "b" with end 7; the empty piece between the two separators is
  // dropped.
  for (std::size_t i = at; i <= text.size(); ++i) {
    if (i < text.size() && !is_separator(flavour, verbatim, text[i])) continue;
    const std::string_view piece = text.substr(start, i - start);
    if (!piece.empty()) {
      if (piece == "..") {
        out.components.push_back({ComponentKind::ParentDir, piece, i});
      } else if (piece == ".") {
        if (verbatim) out.components.push_back({ComponentKind::CurDir, piece, i});
      } else {
        out.components.push_back({ComponentKind::Normal, piece, i});
      }
    }
    start = i + 1;
  }
  return out;
}

std::vector<std::string_view> name_components(const ParsedPath& path) {
  std::vector<std::string_view> out;
  for (const auto& c : path.components) {
    if (c.kind == ComponentKind::Normal) out.push_back(c.text);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> folded_name_components(Flavour flavour, std::string_view text) {
  std::vector<std::string> out;
  for (auto name : name_components(parse_path(flavour, text))) {
    // Folding covers ASCII letters alone, so names that differ in the case of another letter stay
    // different.
    out.push_back(flavour == Flavour::Windows ? ascii_lower(name) : std::string(name));
  }
  return out;
}

std::optional<std::string> location_key(Flavour flavour, std::string_view text) {
  const ParsedPath path = parse_path(flavour, text);
  // Refused instead of resolved: no file system is consulted here, and cutting a name out of the
  // text could lead elsewhere when that name is a link.
  if (path.has_parent_component()) return std::nullopt;
  std::string key;
  if (flavour == Flavour::Windows) {
    if (!path.prefix_kind) return std::nullopt;
    key = ascii_lower(path.prefix);
    for (auto& c : key) {
      if (c == '/') c = '\\';
    }
    if (!key.empty() && key.back() != '\\') key += '\\';
  } else {
    if (!path.root_separator) return std::nullopt;
    key = "/";
  }
  const char sep = separator(flavour);
  bool first = true;
  for (const auto& name : folded_name_components(flavour, text)) {
    if (!first) key += sep;
    key += name;
    first = false;
  }
  // Trims the separator added after the prefix when no names follow: "\\server\share\" ends as
  // "\\server\share", while the minimum of 3 keeps "c:\" whole and 1 keeps "/".
  const std::size_t keep = flavour == Flavour::Windows ? 3 : 1;
  while (key.size() > keep && key.back() == sep) key.pop_back();
  return key;
}

bool key_within(Flavour flavour, std::string_view key, std::string_view base) {
  if (key == base) return true;
  if (base.empty() || key.size() <= base.size() || !key.starts_with(base)) return false;
  // A base that is a root already ends with its separator.
  return base.back() == separator(flavour) || key[base.size()] == separator(flavour);
}

std::vector<std::string> self_and_ancestors(Flavour flavour, std::string_view text) {
  const ParsedPath path = parse_path(flavour, text);
  std::vector<std::string> out;
  out.emplace_back(text);
  const auto& parts = path.components;
  // Cutting at the previous component's stored end leaves out the separators after it. ".." counts
  // as a component too, so parents are textual ones: "/a/.." goes on to "/a" and "/".
  for (std::size_t n = parts.size(); n > 1; --n) out.emplace_back(text.substr(0, parts[n - 2].end));
  if (!parts.empty() && path.root_end > 0) out.emplace_back(text.substr(0, path.root_end));
  return out;
}

}  // namespace platform::paths
