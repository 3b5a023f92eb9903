#pragma once
// The installs file ("OrvalindeInstalls.json" at the data root): the JSON
// array of the install roots the agent knows, in the order they were
// recorded. A root's product is read from its marker file.
//
// load_installs reads and cleans the list, walking it from the last entry to
// the first: blank entries, earlier duplicates of a root (compared by
// install_root_key), earlier roots of a product listed again later and
// roots whose marker is missing or invalid are dropped; a root whose marker
// cannot be read is kept. Each decision is logged (target duskline::state).
// When the cleaned list differs from the file, the file is rewritten, but
// only when the installs lock is free at that moment (its holder writes the
// file itself) and the file still holds the bytes that were read. A file
// that is not an installs file reads as empty and is left as it is; a
// leading UTF-8 byte-order mark is skipped.
//
// save_installs replaces the file atomically; a file there that does not
// read as an installs file is first kept as "OrvalindeInstalls.json.invalid",
// so no list is lost unseen.
//
// load_install_metadata finds where a product is installed: the first listed
// root whose marker names it. A missing marker skips its root; one that
// cannot be read or parsed before that match fails the lookup.
//
// The *_blocking forms run on the calling thread (a blocking-pool thread or
// a command line); the others run them on the pool.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "platform/paths/path_text.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/uuid.hpp"

namespace duskline::state {

inline constexpr std::string_view kInstallsFileName = "OrvalindeInstalls.json";
inline constexpr std::string_view kInvalidInstallsSuffix = ".invalid";

std::filesystem::path installs_file_path(const std::filesystem::path& data_root);

// An entry as the list keeps it: Unicode white space trimmed from both ends,
// then every trailing "/" and "\" removed.
std::string clean_install_root(std::string_view entry);

// The form two cleaned roots are compared in. Windows: "/" as "\", ASCII
// letters lower-cased (C:/Games/X and c:\games\x are one root); POSIX: the
// root as it is (two roots differing in case are two folders).
std::string install_root_key(platform::paths::Flavour flavour, std::string_view cleaned_root);

// The file's layout: "[", each root on its own line indented by two spaces,
// "]"; "[]" when empty; no final newline. Fails only for text that is not UTF-8.
std::expected<std::string, std::string> serialize_installs(const std::vector<std::string>& roots);

// A JSON array of strings with only white space after it (a leading
// byte-order mark skipped); the reader's error otherwise.
std::expected<std::vector<std::string>, std::string> parse_installs(std::string_view bytes);

struct InstallsAccess {
  install_metadata::FileAccess files;
  // Held by whoever changes the installs file; the clean-up only rewrites
  // the file when it can take it at once. Null: nobody else writes.
  runtime::async::AsyncMutex* lock = nullptr;
  platform::paths::Flavour flavour = platform::paths::native_flavour();
};

struct InstallLocation {
  std::string install_root;
  install_metadata::InstallMetadata metadata;
};

errors::AgentResult<std::vector<std::string>> load_installs_blocking(const InstallsAccess& access, const std::filesystem::path& path);
errors::AgentResult<void> save_installs_blocking(platform::FileSystem& fs, const std::filesystem::path& path,
                                                 const std::vector<std::string>& roots);
errors::AgentResult<std::optional<InstallLocation>> load_install_metadata_blocking(const InstallsAccess& access,
                                                                                  const std::filesystem::path& data_root,
                                                                                  const runtime::Uuid& product_id);

boost::asio::awaitable<errors::AgentResult<std::vector<std::string>>> load_installs(InstallsAccess access, std::filesystem::path path);
boost::asio::awaitable<errors::AgentResult<void>> save_installs(install_metadata::FileAccess files, std::filesystem::path path,
                                                                std::vector<std::string> roots);
boost::asio::awaitable<errors::AgentResult<std::optional<InstallLocation>>> load_install_metadata(InstallsAccess access,
                                                                                                 std::filesystem::path data_root,
                                                                                                 runtime::Uuid product_id);

}  // namespace duskline::state
