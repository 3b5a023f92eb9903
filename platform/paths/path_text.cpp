/*
 * Compares and takes apart paths as plain text, with UTF-8 helpers underneath. decode_one reads
 * one code point and append_utf8 writes one; lower_case loops over both. normalize_for_compare
 * yields one string, on which is_within_directory and same_directory rest, while path_components
 * yields a list of names. same_path_exact uses neither and compares roots and pieces as spelled.
 * The shared state is a locale object made on first use, beside the constant folder tables.
 */
#include "platform/paths/path_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>

#include "runtime/ascii.hpp"

namespace platform::paths {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_sep(Flavour flavour, char c) { return c == '/' || (flavour == Flavour::Windows && c == '\\'); }

// One UTF-8 sequence at `i`: its code point and length, or length 0 when the
// bytes there are not valid UTF-8.
std::pair<char32_t, std::size_t> decode_one(std::string_view s, std::size_t i) {
  // Read as unsigned char, because plain char may be signed and bytes from 0x80 up would then be
  // negative. The caller keeps i below s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return {0, 0};
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. It turns away overlong
  // forms such as C0 80, whose two bytes spell 0; surrogates and values past 0x10FFFF are refused
  // with them.
  static constexpr std::array<char32_t, 5> min_for_len{0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// The C library's Unicode case tables, through a locale object of our own so
// the process-wide locale is neither read nor changed.
locale_t utf8_locale() {
  // Built once on first use and kept until the program ends. newlocale gives null when it cannot
  // make the locale, which lower_case checks for.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Root length of a Windows path in comparison form terms: "c:\" counts 3, a
// leading "\" counts 1.
std::vector<std::string> split(Flavour flavour, std::string_view rest, bool trim_pieces) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the end to catch the last piece. Trimming comes before the empty test, so a
  // piece of just white space vanishes when trim_pieces is set.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_sep(flavour, rest[i])) {
      auto piece = rest.substr(start, i - start);
      if (trim_pieces) piece = trim(piece);
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 5> windows_system_roots{"windows", "system32", "programdata", "$recycle.bin",
                                                                "system volume information"};
constexpr std::array<std::string_view, 14> posix_system_roots{"bin",  "boot",  "dev", "etc",  "lib", "lib32", "lib64",
                                                              "libx32", "proc", "run", "sbin", "sys", "usr",   "var"};
constexpr std::array<std::string_view, 4> windows_containers{"users", "program files", "program files (x86)", "perflogs"};
constexpr std::array<std::string_view, 4> posix_containers{"home", "mnt", "media", "opt"};
constexpr std::array<std::string_view, 2> windows_program_folders{"program files", "program files (x86)"};
constexpr std::array<std::string_view, 1> posix_program_folders{"opt"};

}  // namespace

char separator(Flavour flavour) { return flavour == Flavour::Windows ? '\\' : '/'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

namespace {
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}
}  // namespace

std::string_view trim_unicode(std::string_view text) {
  // From the front, one code point at a time.
  while (!text.empty()) {
    const auto [cp, len] = decode_one(text, 0);
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  // From the back: find the start of the last code point (at most 4 bytes).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [cp, len] = decode_one(text, start);
    // The length test catches a stray continuation byte: for the bytes 20 80 the scan steps back
    // to the space, which decodes to one byte of the two, and trimming stops there.
    if (len == 0 || start + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

// Picks the shortest form by range: U+00E9 gives C3 A9. The code point is not checked, so the
// caller has to pass a valid one.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_one(text, i);
    if (len == 0) {
      // Copies just this byte and tries again at the next, so text after a bad byte is still
      // lowered.
      out += text[i];
      ++i;
      continue;
    }
    char32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + ('a' - 'A');
    } else if (loc != static_cast<locale_t>(nullptr)) {
      // Maps one code point to one code point, but the encoded length may change, so offsets into
      // the input need not fit the result. Without a locale, letters beyond ASCII stay as they
      // are.
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    append_utf8(out, lower);
    i += len;
  }
  return out;
}

bool is_absolute(Flavour flavour, std::string_view text) {
  if (flavour == Flavour::Posix) return !text.empty() && text.front() == '/';
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_sep(flavour, text[2])) return true;
  // "\\server\share", "\\.\device", "\\?\verbatim" (either separator).
  return text.size() >= 3 && is_sep(flavour, text[0]) && is_sep(flavour, text[1]) && !is_sep(flavour, text[2]);
}

// Tidies the ends, not the middle: doubled separators inside the path, "." and ".." stay as
// written.
std::string normalize_for_compare(Flavour flavour, std::string_view text) {
  std::string s(trim(text));
  if (flavour == Flavour::Windows) {
    for (auto& c : s) {
      if (c == '/') c = '\\';
    }
  }
  const char sep = separator(flavour);
  std::size_t keep = 0;
  if (flavour == Flavour::Windows && s.size() >= 2 && s[1] == ':') {
    // Three bytes hold "c:\", so "C:\" keeps its separator while "C:\Games\" becomes "c:\games". A
    // bare "C:" is shorter and stays without one.
    keep = 3;
  } else if (!s.empty() && s.front() == sep) {
    keep = 1;
  }
  while (s.size() > keep && !s.empty() && s.back() == sep) s.pop_back();
  return flavour == Flavour::Windows ? lower_case(s) : s;
}

std::vector<std::string> path_components(Flavour flavour, std::string_view text) {
  auto s = trim(text);
  if (flavour == Flavour::Windows && s.size() >= 2 && s[1] == ':' && is_ascii_letter(s[0])) s.remove_prefix(2);
  while (!s.empty() && is_sep(flavour, s.front())) s.remove_prefix(1);
  std::vector<std::string> out;
  for (auto& piece : split(flavour, s, true)) {
    // "." is dropped, while ".." stays in the list as a name for the caller to deal with.
    if (piece == ".") continue;
    out.push_back(flavour == Flavour::Windows ? lower_case(piece) : std::move(piece));
  }
  return out;
}

bool is_within_directory(Flavour flavour, std::string_view path, std::string_view base) {
  const auto b_trim = trim(base);
  // path needs no such check: a relative one cannot start with an absolute base.
  if (b_trim.empty() || !is_absolute(flavour, b_trim)) return false;
  const auto p = normalize_for_compare(flavour, path);
  auto b = normalize_for_compare(flavour, base);
  if (p == b) return true;
  // The added separator stops "/opt2" from counting as inside "/opt". A root such as "/" already
  // ends with one, and a second would make it miss "/opt".
  if (b.empty() || b.back() != separator(flavour)) b += separator(flavour);
  return p.starts_with(b);
}

bool same_directory(Flavour flavour, std::string_view path, std::string_view base) {
  const auto b_trim = trim(base);
  if (b_trim.empty() || !is_absolute(flavour, b_trim)) return false;
  return normalize_for_compare(flavour, path) == normalize_for_compare(flavour, base);
}

std::string join(Flavour flavour, std::string_view base, std::string_view name) {
  std::string out(base);
  // An empty base gets no separator, so "" and "/x" give "x". An empty name after a non-empty base
  // leaves a trailing separator.
  if (!out.empty() && !is_sep(flavour, out.back())) out += separator(flavour);
  while (!name.empty() && is_sep(flavour, name.front())) name.remove_prefix(1);
  out += name;
  return out;
}

bool same_path_exact(Flavour flavour, std::string_view a, std::string_view b) {
  if (!is_absolute(flavour, a) || !is_absolute(flavour, b)) return false;
  // Cuts the root off the view it is given, so after both calls a and b hold just what the split
  // below compares.
  auto root_of = [&](std::string_view& s) -> std::string {
    if (flavour == Flavour::Windows && s.size() >= 2 && s[1] == ':' && is_ascii_letter(s[0])) {
      std::string root{static_cast<char>(s[0] | 0x20), ':'};
      s.remove_prefix(2);
      return root;
    }
    // A share or device prefix: its leading separators, counted.
    std::string root;
    while (!s.empty() && is_sep(flavour, s.front())) {
      root += '\\';
      s.remove_prefix(1);
    }
    return root;
  };
  auto ra = root_of(a);
  auto rb = root_of(b);
  // Both are known to be absolute by now, so the number of leading slashes is made not to matter:
  // "//a" and "/a" match.
  if (flavour == Flavour::Posix) ra = rb = "/";
  return ra == rb && split(flavour, a, false) == split(flavour, b, false);
}

// The span views a constant array with static storage, so a caller may keep it.
std::span<const std::string_view> system_roots(Flavour flavour) {
  if (flavour == Flavour::Windows) return windows_system_roots;
  return posix_system_roots;
}

std::span<const std::string_view> container_folders(Flavour flavour) {
  if (flavour == Flavour::Windows) return windows_containers;
  return posix_containers;
}

std::span<const std::string_view> program_folders(Flavour flavour) {
  if (flavour == Flavour::Windows) return windows_program_folders;
  return posix_program_folders;
}

bool is_onedrive_name(std::string_view component) {
  constexpr std::string_view kName = "onedrive";
  if (!runtime::ascii::starts_with_ci(component, kName)) return false;
  if (component.size() == kName.size()) return true;
  // The equal-length case has returned, so index 8 exists: a space in "OneDrive - Company", but
  // "r" in "OneDriver", which is refused.
  return std::string_view(" (-._").find(component[kName.size()]) != std::string_view::npos;
}

}  // namespace platform::paths
