#pragma once
// An installation held in memory: each file's bytes, link text and metadata
// together with the chunk records the patch database would hold for it.
// Chunk bytes are a pure function of the chunk id and size, so any read can
// be checked against the chunk it claims to be.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "patcher/patch/database/rows.hpp"
#include "patcher/patch/manifest/chunk_index.hpp"
#include "patcher/patch/manifest/model.hpp"

namespace plan_tools {

struct ChunkRecord {
  std::uint64_t offset = 0;
  std::uint64_t chunk_id = 0;
  bool operator==(const ChunkRecord&) const = default;
};

struct MemFile {
  std::string path;
  std::string bytes;
  std::string symlink;             // empty: a regular file
  std::int64_t timestamp = 0;      // Windows file time, as the database stores it
  std::int64_t permissions = 0;    // bit 0 executable, bit 1 read-only
  std::vector<ChunkRecord> chunks;  // ascending offset
  bool operator==(const MemFile&) const = default;
};

// Keyed by path id.
using MemInstall = std::map<std::uint64_t, MemFile>;

// The bytes of a chunk: deterministic in (id, size).
std::string chunk_bytes(std::uint64_t chunk_id, std::uint32_t size);

// Manifest timestamp (ns since 1970, 0 = none) as a Windows file time.
std::int64_t to_file_time(std::uint64_t unix_ns);

// The install a manifest describes once fully written (every selected file
// with a non-empty name), with its chunk records.
MemInstall install_from_manifest(const patcher::patch::Manifest& manifest,
                                 const patcher::patch::ManifestChunkIndex& index);

// The database rows of an install.
std::vector<patcher::patch::database::FileRow> file_rows(const MemInstall& install);
std::vector<patcher::patch::database::ChunkRow> chunk_rows(const MemInstall& install);

// Differences between two installs, one line each (empty when equal).
std::vector<std::string> compare_installs(const MemInstall& expected, const MemInstall& actual);

}  // namespace plan_tools
