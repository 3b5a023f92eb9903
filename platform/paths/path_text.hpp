#pragma once
// Path text: the rules that decide what a path typed by a person or read from
// a file means, before it ever reaches the file system. Two flavours share one
// set of operations: `Windows` (drive letters, shares, "\" and "/" both
// separate, components compare without regard to letter case) and `Posix`
// ("/" separates, a leading "/" makes a path absolute, components compare
// exactly). The Linux programs use `native_flavour()`; the Windows flavour is
// kept complete so its tables run as plain tests here and a Windows port
// changes nothing above this layer.
//
// Everything here is pure: no file-system access, no environment.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::paths {

enum class Flavour { Windows, Posix };

// The flavour of the system this program runs on.
constexpr Flavour native_flavour() { return Flavour::Posix; }

// The separator joins use.
char separator(Flavour flavour);

// Leading and trailing ASCII white space removed.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// Unicode white space (the White_Space property) removed at both ends of
// UTF-8 text; bytes that are not valid UTF-8 end the trimming there.
std::string_view trim_unicode(std::string_view text);

// Appends the UTF-8 encoding of one Unicode code point.
void append_utf8(std::string& out, char32_t code_point);

// Full Unicode lower-case mapping of UTF-8 text; bytes that are not valid
// UTF-8 are kept as they are.
std::string lower_case(std::string_view text);

// Absolute in the flavour's sense. Windows: "C:\" or "C:/", a share
// ("\\server\share"), a device ("\\.\") or verbatim ("\\?\") prefix; "\games"
// and "C:games" are not. Posix: a leading "/".
bool is_absolute(Flavour flavour, std::string_view text);

// The form two paths are compared in: trimmed, separators unified, trailing
// separators removed (keeping the root), and for Windows lower-cased.
std::string normalize_for_compare(Flavour flavour, std::string_view text);

// The components after the root, trimmed, without empty ones and ".", lower-
// cased for Windows. "C:\Games\.\X\" gives {games, x}; "C:\" gives none;
// "\\server\share\g" gives {server, share, g}.
std::vector<std::string> path_components(Flavour flavour, std::string_view text);

// `path` is `base` or lies below it. False unless `base`, trimmed, is not
// empty and is absolute.
bool is_within_directory(Flavour flavour, std::string_view path, std::string_view base);
bool same_directory(Flavour flavour, std::string_view path, std::string_view base);

// `base` + separator + `name`, with no separator doubled.
std::string join(Flavour flavour, std::string_view base, std::string_view name);

// Two absolute paths name the same file, component by component, both
// separators counting for Windows; letter case counts everywhere except in a
// Windows drive letter. Used where a path handed over by another program must
// be exactly the one expected.
bool same_path_exact(Flavour flavour, std::string_view a, std::string_view b);

// A folder the cloud-sync client keeps: "OneDrive" itself, or "OneDrive"
// followed by one of " (-._" and more ("OneDrive - Company"), in any ASCII
// letter case.
bool is_onedrive_name(std::string_view component);

// Top-level folders where no game may go, with everything below them
// (components in comparison form).
std::span<const std::string_view> system_roots(Flavour flavour);
// Folders that are refused themselves while their subfolders are allowed.
std::span<const std::string_view> container_folders(Flavour flavour);
// Of those, the ones where a product folder is made instead of refusing
// ("Program Files" on Windows, "/opt" on Posix).
std::span<const std::string_view> program_folders(Flavour flavour);

}  // namespace platform::paths
