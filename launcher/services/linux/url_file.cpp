/*
 * Provides a folder closed to other users and reads a service's base address from a JSON file.
 * read_api_base_url filters the file by type, owner and size, then parse_api_base_url accepts only
 * a plain http loopback address with a port. health_url extends that address for the probe.
 */
#include "launcher/services/linux/url_file.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

namespace launcher::services {
namespace {

// lstat does not follow a link, so a link to a folder fails too. Mode 0700 passes; 0750 leaves 050
// under the mask and fails.
bool owner_only_folder(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Port 80 is http's default and is reported as absent because of the flag.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, CURLU_NO_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> url_directory(const platform::EnvLookup& env) {
  // A folder that is set but unfit is passed over for the one under Temp.
  if (auto runtime_dir = env("XDG_RUNTIME_DIR"); runtime_dir && !runtime_dir->empty() && runtime_dir->front() == '/') {
    if (owner_only_folder(*runtime_dir)) return std::filesystem::path(*runtime_dir);
  }
  const auto dir = platform::known_folder(platform::KnownFolder::Temp, env) / ("orvalinde-" + std::to_string(::geteuid()));
  // An existing folder is fine here; the check below decides whether it is ours.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  if (!owner_only_folder(dir)) return std::unexpected(dir.string() + " is not a folder of ours with mode 0700");
  return dir;
}

std::optional<std::string> parse_api_base_url(std::string_view bytes) {
  // The JSON parser would skip a byte order mark, so it is refused beforehand.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find("api_base_url");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto text = it->get<std::string>();
  // An empty query or fragment is invisible to the parser; the text shows it.
  if (text.find_first_of("?#") != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (url_part(url.get(), CURLUPART_SCHEME) != "http") return std::nullopt;
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (host != "127.0.0.1" && host != "[::1]" && host != "::1") return std::nullopt;
  const auto port = url_part(url.get(), CURLUPART_PORT);
  if (!port || *port == "0") return std::nullopt;
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
  // The parser reports "/" for a missing path, so an address with or without the final slash
  // passes.
  if (url_part(url.get(), CURLUPART_PATH) != "/") return std::nullopt;
  return text;
}

std::optional<std::string> read_api_base_url(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before its type is checked.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string bytes;
  // Checks the opened descriptor, so the answer concerns the very file that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
      st.st_size < 64 * 1024) {
    char buffer[4096];
    for (;;) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (bytes.empty()) return std::nullopt;
  return parse_api_base_url(bytes);
}

std::string health_url(std::string_view api_base_url) {
  while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
  return std::string(api_base_url) + "/v1/health";
}

}  // namespace launcher::services
