#pragma once
// The marker file of an install root ("Orvalinde.ok") on disk: every load
// reads the disk, every save replaces the whole file atomically; no cache.
//
// load_install_metadata_file: none when the file is absent; "reading install
// metadata {path}" over the file system's error when it cannot be read;
// "parsing install metadata {path}" over the JSON reader's error (a JsonError
// link, so callers tell an invalid file from an unreadable one) when it does
// not read as a marker.
// save_install_metadata_file: "serializing install metadata" or "writing
// install metadata {path}" over the atomic write's chain; creates the install
// root when it is missing. Runs in the INFO span `InstallMetadata::Save`.
//
// A load-modify-save of one marker must be serialised by its caller.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::install_metadata {

// Where the blocking file work of the state files runs. Both outlive the calls.
struct FileAccess {
  runtime::BlockingPool* pool = nullptr;
  platform::FileSystem* fs = nullptr;
};

// The marker of `install_root`.
std::filesystem::path marker_path(const std::filesystem::path& install_root);

errors::AgentResult<std::optional<InstallMetadata>> load_install_metadata_file_blocking(platform::FileSystem& fs,
                                                                                   const std::filesystem::path& path);

boost::asio::awaitable<errors::AgentResult<std::optional<InstallMetadata>>> load_install_metadata_file(FileAccess files,
                                                                                                      std::filesystem::path path);

boost::asio::awaitable<errors::AgentResult<void>> save_install_metadata_file(FileAccess files, std::filesystem::path path,
                                                                             const InstallMetadata& metadata);

}  // namespace duskline::install_metadata
