#pragma once
// Releases made by build/bin/release_builder from a folder, installed on
// disk from their bundles and recorded as the patch database rows an
// executor writes for them. For tests that want a real release rather than
// a manifest built in memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "patcher/patch/database/rows.hpp"
#include "patcher/patch/manifest/model.hpp"
#include "patcher/patch/manifest/reader.hpp"

namespace release_fixture {

struct ReleaseOptions {
  std::string version = "1";
  std::uint32_t min = 4096, avg = 16384, max = 65536;
};

// Plain value; the reader is shared with whoever plans or verifies against it.
struct Release {
  std::string id;
  std::filesystem::path out;  // manifests/ and bundles/
  std::shared_ptr<const patcher::patch::PatchManifestReader> reader;
};

// Builds a signed release of `src` into `out`; the signing key is made once
// under `key_dir`. Fails the running test (and returns an empty reader) when
// the builder or the reader fails.
Release build_release(const std::filesystem::path& key_dir, const std::filesystem::path& src,
                      const std::filesystem::path& out, const ReleaseOptions& options = {});

// Writes every file of the release under `root` from its bundles, with the
// manifest's modification time, read-only and executable marks; links are
// made with their targets.
void install_release(const Release& release, const std::filesystem::path& root);

// The rows an executor records for a finished install of the release.
std::vector<patcher::patch::database::FileRow> release_file_rows(const Release& release);
std::vector<patcher::patch::database::ChunkRow> release_chunk_rows(const Release& release);

// Sets a file's modification time to whole seconds, so that its nanosecond
// time survives the database's 100 ns file times unchanged.
void set_mtime_seconds(const std::filesystem::path& path, std::int64_t seconds);

// Sets a file's modification time to `seconds` plus `nanoseconds`: with a
// nanosecond part that is no multiple of 100, the time is finer than the
// database's file times, as nearly every time a file system gives is.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds);

// The modification time of `path` (not following a link) as the patch
// database stores it: 100 ns ticks since 1601, 0 before 1970.
std::int64_t file_time_of(const std::filesystem::path& path);

// `n` bytes from a seeded generator: content no chunk of another seed shares.
std::string random_bytes(std::size_t n, unsigned seed);

// Adds the file `rel` ("a/b/name") to a manifest built in memory, with each
// directory of its chain added once (ids are the stored path ids). The
// file's id is its position, counted from 1.
patcher::patch::File& add_manifest_file(patcher::patch::Manifest& manifest, std::string_view rel);

}  // namespace release_fixture
