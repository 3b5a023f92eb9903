/*
 * Builds the in-memory install that a manifest describes, turns it into database rows and lists
 * the differences between two installs. install_from_manifest resolves each file's path, then
 * joins generated chunk bytes and notes where each chunk starts. The row functions and the
 * comparison rely on those offsets and on the path id as key, so rows come out in path id order.
 */
#include "testing/plan_tools/install_model.hpp"

#include <fmt/format.h>

#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/planner/ids.hpp"

namespace plan_tools {

namespace pp = patcher::patch;

// Steps a SplitMix64 generator seeded with the chunk id and keeps the low 8 bits of each output.
// The size only decides where it stops, so a shorter chunk of the same id is a prefix of a longer
// one.
std::string chunk_bytes(std::uint64_t chunk_id, std::uint32_t size) {
  std::string out(size, '\0');
  std::uint64_t state = chunk_id;
  for (std::uint32_t i = 0; i < size; ++i) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = static_cast<char>(z ^ (z >> 31));
  }
  return out;
}

std::int64_t to_file_time(std::uint64_t unix_ns) {
  // Nanoseconds become 100 ns ticks, then move from the 1970 epoch to the 1601 one: 1000000000
  // (one second) gives 10000000 + 116444736000000000 = 116444736010000000. Zero stays zero, so
  // "none" does not turn into 1970.
  return unix_ns == 0 ? 0 : static_cast<std::int64_t>(unix_ns / 100 + 116444736000000000ull);
}

MemInstall install_from_manifest(const pp::Manifest& manifest, const pp::ManifestChunkIndex& index) {
  MemInstall install;
  // ManifestPaths only reads the directory table.
  pp::Manifest directories_only;
  directories_only.directories = manifest.directories;
  const pp::PatchManifestReader reader = pp::PatchManifestReader::loaded({}, std::move(directories_only));
  pp::ManifestPaths paths(reader);
  for (const pp::File& file : manifest.files) {
    if (file.name.empty()) continue;
    auto path = paths.file_path(file);
    if (!path) continue;
    MemFile mem;
    mem.path = *path;
    mem.symlink = file.symlink_target.value_or("");
    mem.timestamp = to_file_time(file.timestamp);
    mem.permissions = (file.executable ? 1 : 0) | (file.read_only ? 2 : 0);
    for (std::int64_t id : file.chunk_ids) {
      const auto* entry = index.find(id);
      // A chunk the index does not know gets size 0: its record stays, but it adds no bytes and
      // the next chunk shares its offset.
      const auto size = entry ? static_cast<std::uint32_t>(entry->uncompressed_size) : 0u;
      // The record must come before the append, while bytes.size() is still this chunk's start:
      // sizes 4 and 6 give offsets 0 and 4.
      mem.chunks.push_back({mem.bytes.size(), static_cast<std::uint64_t>(id)});
      mem.bytes += chunk_bytes(static_cast<std::uint64_t>(id), size);
    }
    // If two files share a path id, the later one replaces the earlier.
    install[pp::planner::path_id(mem.path)] = std::move(mem);
  }
  return install;
}

std::vector<pp::database::FileRow> file_rows(const MemInstall& install) {
  std::vector<pp::database::FileRow> rows;
  for (const auto& [id, file] : install) {
    pp::database::FileRow row;
    row.path_id = static_cast<std::int64_t>(id);
    row.path = file.path;
    row.size = static_cast<std::int64_t>(file.bytes.size());
    row.timestamp = file.timestamp;
    row.permissions = file.permissions;
    row.symlink = file.symlink;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<pp::database::ChunkRow> chunk_rows(const MemInstall& install) {
  std::vector<pp::database::ChunkRow> rows;
  for (const auto& [id, file] : install) {
    for (std::size_t k = 0; k < file.chunks.size(); ++k) {
      // A chunk ends where the next begins, the last one at the file's end: offsets 0 and 4 in 10
      // bytes give lengths 4 and 6. Offsets must ascend, or the unsigned subtraction wraps.
      const std::uint64_t end = k + 1 < file.chunks.size() ? file.chunks[k + 1].offset : file.bytes.size();
      rows.push_back({static_cast<std::int64_t>(id), static_cast<std::int64_t>(file.chunks[k].offset),
                      static_cast<std::int64_t>(file.chunks[k].chunk_id),
                      static_cast<std::int64_t>(end - file.chunks[k].offset)});
    }
  }
  return rows;
}

std::vector<std::string> compare_installs(const MemInstall& expected, const MemInstall& actual) {
  std::vector<std::string> out;
  for (const auto& [id, file] : expected) {
    auto it = actual.find(id);
    if (it == actual.end()) {
      out.push_back(fmt::format("missing file {}", file.path));
      continue;
    }
    const MemFile& got = it->second;
    if (got.path != file.path) out.push_back(fmt::format("{}: path {}", file.path, got.path));
    if (got.bytes != file.bytes) {
      out.push_back(fmt::format("{}: content differs ({} bytes, expected {})", file.path, got.bytes.size(), file.bytes.size()));
    }
    if (got.symlink != file.symlink) out.push_back(fmt::format("{}: link '{}' expected '{}'", file.path, got.symlink, file.symlink));
    if (got.timestamp != file.timestamp) out.push_back(fmt::format("{}: timestamp differs", file.path));
    if (got.permissions != file.permissions) out.push_back(fmt::format("{}: permissions differ", file.path));
    if (got.chunks != file.chunks) out.push_back(fmt::format("{}: chunk records differ", file.path));
  }
  // The first pass walks only the expected files, so extra ones need a pass of their own.
  for (const auto& [id, file] : actual) {
    if (!expected.contains(id)) out.push_back(fmt::format("extra file {}", file.path));
  }
  return out;
}

}  // namespace plan_tools
