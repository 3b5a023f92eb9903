#pragma once
// The URL file through which the launcher learns the API's address. It is
// written to a sibling (created without following links, readable by its
// owner only), flushed and renamed over the target, so a reader polling the
// path sees either nothing or the whole content.

#include <filesystem>
#include <string>

#include "runtime/error.hpp"

namespace duskline::server {

// {"api_base_url":"<url>"} in compact form, no final line break.
std::string url_file_content(const std::string& api_base_url);

// Creates the parent folder when the path has one, then replaces the file.
// Errors carry "creating URL file parent dir <dir>" or "writing URL file <path>".
runtime::Result<void> write_url_file(const std::filesystem::path& path, const std::string& content);

}  // namespace duskline::server
