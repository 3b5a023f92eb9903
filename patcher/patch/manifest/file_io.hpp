#pragma once
// Reads a whole file into a shared buffer, as manifest readers take it. A
// link at the last component is followed.

#include <filesystem>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "platform/file_system/file_system.hpp"

namespace patcher::patch::manifest_reader {

PatcherResult<ManifestBytes> read_file_bytes(platform::FileSystem& fs, const std::filesystem::path& path);
// Through the host's file system.
PatcherResult<ManifestBytes> read_file_bytes(const std::filesystem::path& path);

}  // namespace patcher::patch::manifest_reader
