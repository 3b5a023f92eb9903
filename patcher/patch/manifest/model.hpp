#pragma once
// The decoded body of a release manifest. Plain values: a Manifest owns its
// lists, each record owns its strings and lists, nothing points back. Field
// order is the wire order (array position / integer map key).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace patcher::patch {

struct Chunk {
  std::int64_t id = 0;
  std::int32_t compressed_size = 0;
  std::int32_t uncompressed_size = 0;
  bool operator==(const Chunk&) const = default;
};

struct Bundle {
  std::int64_t id = 0;
  std::uint16_t endpoint_group_id = 0;
  std::vector<Chunk> chunks;
  bool operator==(const Bundle&) const = default;
};

// Bit n of File::tags stands for the tag whose id is n + 1.
struct Tag {
  std::uint8_t id = 0;
  std::string name;
  bool operator==(const Tag&) const = default;
};

struct File {
  std::int64_t id = 0;
  std::int64_t directory_id = 0;
  std::uint64_t size = 0;
  std::string name;
  std::uint64_t tags = 0;
  std::uint8_t is_symlink_directory = 0;
  std::vector<std::int64_t> chunk_ids;
  std::uint8_t executable = 0;
  std::optional<std::string> symlink_target;
  std::uint16_t key_id = 0;
  std::uint16_t chunking_parameter_set_id = 0;
  std::uint8_t file_type = 0;
  std::uint8_t read_only = 0;
  std::uint64_t timestamp = 0;

  // A file is a symbolic link exactly when its target is present and not empty.
  bool is_symlink() const { return symlink_target.has_value() && !symlink_target->empty(); }
  bool operator==(const File&) const = default;
};

// The parent comes before the name on the wire.
struct Directory {
  std::int64_t id = 0;
  std::int64_t parent_id = 0;  // 0: directly in the install root
  std::string name;
  bool operator==(const Directory&) const = default;
};

struct EncryptionKey {
  std::uint16_t id = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const EncryptionKey&) const = default;
};

struct ChunkingParameterSet {
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint32_t min_chunk_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t max_chunk_size = 0;
  bool operator==(const ChunkingParameterSet&) const = default;
};

struct Manifest {
  std::vector<Bundle> bundles;
  std::vector<Tag> tags;
  std::vector<File> files;
  std::vector<Directory> directories;
  std::vector<EncryptionKey> keys;
  std::vector<ChunkingParameterSet> chunking_parameters;
  bool operator==(const Manifest&) const = default;
};

}  // namespace patcher::patch
