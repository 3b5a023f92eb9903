#pragma once
// The agent's URL file on the launcher's side: where it lives and how it is
// read. On Linux the shared temporary folder is no place for it (another user
// could plant a file there and have his server handed to the page), so it
// lives in XDG_RUNTIME_DIR, or else in an owner-only folder of ours that is
// checked before use; only a regular file owned by us (or root) is read.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace launcher::services {

// XDG_RUNTIME_DIR when it is an absolute folder owned by us with mode 0700;
// else <temp>/orvalinde-<uid>, created 0700 and checked (owner, mode, not a
// link). The message says why neither serves.
std::expected<std::filesystem::path, std::string> url_directory(const platform::EnvLookup& env);

// The API base URL of a URL file's bytes: the member `api_base_url` of one
// JSON object, an http URL on 127.0.0.1 or ::1 with a port other than 0 and
// 80, path "/", no user, query or fragment; returned exactly as written.
std::optional<std::string> parse_api_base_url(std::string_view bytes);

// Reads the file (not through a link; regular, owned by us or root) and parses it.
std::optional<std::string> read_api_base_url(const std::filesystem::path& file);

// <base without trailing "/"> + "/v1/health".
std::string health_url(std::string_view api_base_url);

}  // namespace launcher::services
