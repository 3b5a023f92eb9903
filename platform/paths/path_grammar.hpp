#pragma once
// Path grammar: how a path text splits into a prefix, a root separator and
// components, in the two forms the programs meet. The Windows form knows
// drive prefixes ("C:"), shares ("\\server\share"), verbatim prefixes
// ("\\?\C:", "\\?\UNC\server\share", "\\?\name") and device prefixes
// ("\\.\COM1"); "\" and "/" both separate, except inside a verbatim path,
// where only "\" does. The host form is POSIX: no prefix, "/" separates.
//
// Decisions about folders (where a game may go, whether one folder lies
// inside another) are written once over these pieces; the Windows form runs
// in tests exactly as it would on Windows. Everything here is pure: views
// into the caller's text, no file-system access, no environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths/path_text.hpp"

namespace platform::paths {

enum class PrefixKind : std::uint8_t {
  Verbatim,      // \\?\name
  VerbatimUnc,   // \\?\UNC\server\share
  VerbatimDisk,  // \\?\C:
  Device,        // \\.\name
  Unc,           // \\server\share
  Disk,          // C:
};

enum class ComponentKind : std::uint8_t { CurDir, ParentDir, Normal };

struct PathComponent {
  ComponentKind kind = ComponentKind::Normal;
  std::string_view text;
  std::size_t end = 0;  // offset just past the component in the parsed text
};

struct ParsedPath {
  Flavour flavour = Flavour::Posix;
  std::string_view text;
  std::optional<PrefixKind> prefix_kind;
  std::string_view prefix;  // the prefix as written; empty without one
  bool root_separator = false;  // a separator follows the prefix (or starts the path)
  std::size_t root_end = 0;     // offset just past prefix and root separator
  // After the root, in order. "." appears only in verbatim paths, where it is
  // a name of its own; elsewhere it is dropped, as are empty pieces.
  std::vector<PathComponent> components;

  // A root separator, or a prefix that implies one (everything but a drive).
  bool has_root() const;
  // Windows: a prefix and a root ("C:\x", "\\server\share"; not "C:x" or
  // "\x"). POSIX: a leading "/".
  bool is_absolute() const;
  bool has_parent_component() const;
};

ParsedPath parse_path(Flavour flavour, std::string_view text);

// The name components only ("." and ".." left out), in order, as written.
std::vector<std::string_view> name_components(const ParsedPath& path);

// A-Z to a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);

// The name components ASCII-lower-cased in the Windows form, as written in
// the host form (where two names differing in case are two folders).
std::vector<std::string> folded_name_components(Flavour flavour, std::string_view text);

// The key two absolute paths are compared by: the prefix ("/" made "\",
// ASCII-lower-cased), a "\", the folded names joined by "\", so
// "C:/Users/Bob/" gives "c:\users\bob" and "C:\" stays "c:\". In the host
// form "/" and the names joined by "/". None for a path without a prefix
// (host: without a root) or with a ".." component.
std::optional<std::string> location_key(Flavour flavour, std::string_view text);

// True when `key` equals `base` or continues it with a separator
// ("c:\users\bob\documents2" is not inside "c:\users\bob\documents").
bool key_within(Flavour flavour, std::string_view key, std::string_view base);

// The path's text and then each parent's, up to and including the root
// ("C:\a\b", "C:\a", "C:\"); parents are the text cut before the last
// component, trailing separators removed down to the root. A path without a
// root ends at its first component.
std::vector<std::string> self_and_ancestors(Flavour flavour, std::string_view text);

}  // namespace platform::paths
