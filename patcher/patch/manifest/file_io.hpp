#pragma once
// Reads a whole file into a shared buffer, as manifest readers take it.

#include <filesystem>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/reader.hpp"

namespace patcher::patch::manifest_reader {

PatcherResult<ManifestBytes> read_file_bytes(const std::filesystem::path& path);

}  // namespace patcher::patch::manifest_reader
