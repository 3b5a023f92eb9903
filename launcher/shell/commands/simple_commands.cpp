/*
 * Does the work of the commands that need only a path, an address or a log folder. Text from the
 * page is trimmed and checked before an opener sees it, and file paths are built by segments_path
 * from the page's segments. Trimming and file reading share decode_at, which decodes a single
 * UTF-8 code point. The functions keep no state between calls; a failure comes back as false, null
 * or an error string, depending on the command.
 */
#include "launcher/shell/commands/simple_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <memory>
#include <system_error>

#include <curl/curl.h>

#include "launcher/core/paths/launcher_paths.hpp"

namespace launcher::shell::commands {

namespace fs = std::filesystem;

namespace {

// The code point starting at `at`, and its length; nothing for a broken sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t at) {
  // `at` must lie inside the text. The top bits of the first byte give the length, and a stray
  // continuation byte gives 0. For E2 80 89 the length is 3, and the value grows from 2 to 0x80 to
  // 0x2009. Overlong forms pass here; valid_utf8 sorts them out.
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  char32_t cp = length == 1 ? byte : byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next >> 6) != 2) return std::nullopt;
    cp = (cp << 6) | (next & 0x3F);
  }
  return std::pair{cp, length};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto cp = decode_at(text, at);
    if (!cp) return false;
    const auto [value, length] = *cp;
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 2 && value < 0x80) || (length == 3 && value < 0x800) || (length == 4 && value < 0x10000) ||
        (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      return false;
    }
    at += length;
  }
  return true;
}

// An address without a scheme, such as "example.org", does not parse and gives nothing. The flag
// lets curl accept schemes it cannot transfer, so the caller judges the scheme itself. The
// unique_ptr frees the handle on each return path.
std::optional<std::string> http_scheme(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

}  // namespace

// Broken UTF-8 ends the trimming on its side and stays in the result. For the bytes 20 61 C2 A0,
// begin moves to 1, then the walk back finds C2 A0 as one no-break space and end drops to 2,
// leaving "a".
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    auto cp = decode_at(text, begin);
    if (!cp || !is_white_space(cp->first)) break;
    begin += cp->second;
  }
  // Walk back to the start of the last code point each time.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) >> 6) == 2) --start;
    auto cp = decode_at(text, start);
    // The decoded length must reach exactly to `end`. In 78 20 80 the walk back lands on the space
    // at 1, but 1 + 1 is not 3, so the stray 80 is not cut off along with it.
    if (!cp || start + cp->second != end || !is_white_space(cp->first)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool open_external(std::string_view target_url, const ShellOpener& open) {
  const std::string trimmed = trim_white_space(target_url);
  const auto scheme = http_scheme(trimmed);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return false;
  return open(trimmed).has_value();
}

// A blank path, a missing one and one that cannot be examined all give false; the error code
// overload keeps the check from throwing.
bool open_path(std::string_view target_path, const ShellOpener& open) {
  const std::string trimmed = trim_white_space(target_path);
  if (trimmed.empty()) return false;
  std::error_code ec;
  if (!fs::is_directory(fs::path(trimmed), ec)) return false;
  return open(trimmed).has_value();
}

// For example {"/a", "b"} gives /a/b, while {"/a", "/c"} gives /c.
std::optional<fs::path> segments_path(const std::vector<std::string>& segments) {
  if (segments.empty()) return std::nullopt;
  fs::path path(segments.front());
  for (std::size_t i = 1; i < segments.size(); ++i) path /= segments[i];
  return path;
}

nlohmann::json read_text_file(const std::vector<std::string>& segments) {
  const auto path = segments_path(segments);
  if (!path) return nullptr;
  // Opened without blocking, so a FIFO cannot hold the window thread, then
  // checked on the descriptor itself.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat info {};
  std::string bytes;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) <= kMaxTextFileBytes;
  if (ok) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        // A signal interrupted the read before it got data, so it is simply tried again.
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
      // The size from fstat is not enough: a file can grow while it is read, and some report size
      // 0 yet have content.
      if (bytes.size() > kMaxTextFileBytes) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  // Invalid UTF-8 must not get into the JSON value, because dump() throws on it by default.
  if (!ok || !valid_utf8(bytes)) return nullptr;
  return bytes;
}

// Folders count too. stat follows links, so a link whose target is gone gives false.
bool check_file_exists(const std::vector<std::string>& segments) {
  const auto path = segments_path(segments);
  if (!path) return false;
  struct stat info {};
  return ::stat(path->c_str(), &info) == 0;
}

std::expected<nlohmann::json, std::string> get_app_path(const Environment& environment) {
  auto folder = paths::launcher_directory(environment);
  if (!folder) return std::unexpected(folder.error());
  return paths::path_to_string(*folder);
}

std::expected<nlohmann::json, std::string> get_desktop_logs_path(const desktop_log::DesktopLog& log) {
  auto path = log.path();
  if (!path) return std::unexpected(path.error());
  return paths::path_to_string(*path);
}

// Only the Logs folder is created; Agents is merely looked for. A failure carries the system's
// number, as in "Permission denied (os error 13)".
std::expected<nlohmann::json, std::string> get_agent_logs_path(const Environment& environment) {
  const fs::path logs = paths::log_dir(environment);
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  const fs::path agents = logs / "Agents";
  struct stat info {};
  if (::stat(agents.c_str(), &info) == 0) return paths::path_to_string(agents);
  return paths::path_to_string(logs);
}

// The folder is created first, so the handler has something to open. Only a failed creation is an
// error; a failing opener gives the value false.
std::expected<nlohmann::json, std::string> open_client_new_config_path(const Environment& environment,
                                                                       const std::optional<std::string>& install_root,
                                                                       const std::optional<std::string>& profile,
                                                                       const ShellOpener& open) {
  const std::string folder = paths::client_config_dir(
      platform::paths::Flavour::Posix, paths::path_to_string(paths::local_app_data(environment)), install_root,
      profile, paths::real_is_directory());
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  if (ec) return std::unexpected(ec.message());
  return open(paths::path_to_string(fs::path(folder))).has_value();
}

}  // namespace launcher::shell::commands
