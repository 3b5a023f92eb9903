/*
 * Turns a cached manifest into a flat list: the bytes are read, the reader loads them, and each
 * named file's directory id is resolved to a full path. The reader must be loaded before its id
 * and files are taken. One path that fails to resolve fails the whole call, so the caller never
 * gets a partial list.
 */
#include "patcher/patch/manifest/file_list.hpp"

#include <algorithm>

#include "patcher/patch/manifest/file_io.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/reader.hpp"

namespace patcher::patch {

PatcherResult<std::optional<ManifestFileList>> read_manifest_file_list(const std::filesystem::path& path) {
  auto bytes = manifest_reader::read_file_bytes(path);
  if (!bytes) {
    const auto* io = bytes.error().get_if<PatcherError::Io>();
    // A missing file is a success with an empty optional; other read errors are returned with the
    // path added.
    if (io != nullptr && io->error.kind == runtime::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(PatcherError::with_context("reading manifest " + path.string(), std::move(bytes.error())));
  }
  PatchManifestReader reader(std::move(*bytes), std::nullopt, 0);
  auto failed = [&](PatcherError e) {
    return std::unexpected(PatcherError::with_context("loading manifest " + path.string(), std::move(e)));
  };
  if (auto ok = reader.load(); !ok) return failed(std::move(ok.error()));
  ManifestPaths paths(reader);
  ManifestFileList list;
  list.manifest_id = reader.manifest_id();
  for (const File& file : reader.manifest().files) {
    if (file.name.empty()) continue;
    std::string file_path;
    if (auto ok = paths.file_path(file.directory_id, file.name, file_path); !ok) return failed(std::move(ok.error()));
    std::replace(file_path.begin(), file_path.end(), '\\', '/');
    list.entries.push_back({std::move(file_path), file.size, file.timestamp});
  }
  return list;
}

}  // namespace patcher::patch
