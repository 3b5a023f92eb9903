/*
 * Runs the release builder on a source folder, loads the signed manifest it made, and derives from
 * that manifest both an install on disk and the matching database rows. build_release comes first,
 * and its reader must be non-null, because the install and row functions dereference it unchecked.
 * Those functions walk the files in manifest order and take paths from ManifestPaths, with chunks
 * located through the reader's index. The other helpers handle file times, seeded bytes and
 * manifests built in memory.
 */
#include "patcher/tests/support/release_fixture.hpp"

#include <fcntl.h>
#include <map>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <zstd.h>

#include <fmt/format.h>

#include "patcher/patch/manifest/path_id.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"
#include "patcher/patch/manifest/content_layout.hpp"

namespace release_fixture {

namespace fs = std::filesystem;
namespace pp = patcher::patch;
using testing_support::built_program;
using testing_support::read_file;
using testing_support::run_command;

namespace {

// Windows file time (100 ns ticks since 1601) of nanoseconds since 1970.
std::int64_t file_time(std::uint64_t unix_ns) {
  // Zero stays zero instead of becoming the 1970 offset. 1,700,000,000 s becomes
  // 17,000,000,000,000,000 ticks plus the offset, 133,444,736,000,000,000; a remainder below 100
  // ns is dropped.
  return unix_ns == 0 ? 0 : static_cast<std::int64_t>(unix_ns / 100 + 116444736000000000ull);
}

// The result points into `m` and is null when no set has the file's id.
const pp::ChunkingParameterSet* parameters_of(const pp::Manifest& m, const pp::File& f) {
  for (const auto& set : m.chunking_parameters) {
    if (set.id == f.chunking_parameter_set_id) return &set;
  }
  return nullptr;
}

}  // namespace

Release build_release(const fs::path& key_dir, const fs::path& src, const fs::path& out, const ReleaseOptions& options) {
  const std::string key = (key_dir / "key.pem").string();
  const std::string pub = (key_dir / "pub.der").string();
  // Later releases with the same key folder reuse this pair, so one pub.der goes with all of them.
  if (!fs::exists(key)) {
    EXPECT_EQ(run_command({"openssl", "genrsa", "-out", key, "2048"}).exit_code, 0);
    EXPECT_EQ(run_command({"openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out", pub}).exit_code,
              0);
  }
  const auto built = run_command({built_program("release_builder"), src.string(), "--out", out.string(), "--key", key,
                                  "--version", options.version, "--min", std::to_string(options.min), "--avg",
                                  std::to_string(options.avg), "--max", std::to_string(options.max)});
  Release release;
  release.out = out;
  // The release id is the first 16 characters of the builder's output, so shorter output counts as
  // a failure even with exit code 0.
  if (built.exit_code != 0 || built.out.size() < 16) {
    ADD_FAILURE() << "release_builder: " << built.err;
    return release;
  }
  release.id = built.out.substr(0, 16);
  const std::string file = read_file(out / "manifests" / (release.id + ".manifest"));
  const std::string pub_der = read_file(pub);
  auto reader = std::make_shared<pp::PatchManifestReader>(
      std::make_shared<const std::vector<std::uint8_t>>(file.begin(), file.end()),
      std::vector<std::uint8_t>(pub_der.begin(), pub_der.end()), 0);
  if (auto loaded = reader->load(); !loaded) {
    ADD_FAILURE() << "manifest " << release.id << " does not load";
    return release;
  }
  // Set only after a successful load, so a non-null reader means the manifest is loaded.
  release.reader = std::move(reader);
  return release;
}

void install_release(const Release& release, const fs::path& root) {
  const auto index = release.reader->chunk_index();
  pp::ManifestPaths paths(*release.reader);
  std::map<std::int64_t, std::string> bundles;  // each read once
  for (const pp::File& f : release.reader->manifest().files) {
    auto rel = paths.file_path(f);
    // A failed ASSERT returns from this function only: the files written so far stay and the
    // caller goes on.
    ASSERT_TRUE(rel) << f.name;
    // Manifest times are nanoseconds: 1,700,000,000,000,000,250 splits into 1,700,000,000 s and
    // 250 ns. The first entry is the access time, the second the modification time.
    const timespec times[2] = {{static_cast<time_t>(f.timestamp / 1'000'000'000), static_cast<long>(f.timestamp % 1'000'000'000)},
                               {static_cast<time_t>(f.timestamp / 1'000'000'000), static_cast<long>(f.timestamp % 1'000'000'000)}};
    if (f.is_symlink()) {
      // create_symlink does not make missing parent folders. The time is then set on the link
      // itself, so its target need not exist.
      fs::create_directories((root / *rel).parent_path());
      fs::create_symlink(*f.symlink_target, root / *rel);
      ASSERT_EQ(::utimensat(AT_FDCWD, (root / *rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      continue;
    }
    std::string content;
    for (std::int64_t chunk_id : f.chunk_ids) {
      const pp::ManifestChunkIndexEntry* e = index->find(chunk_id);
      ASSERT_NE(e, nullptr);
      // Inserts an empty string only for a bundle not seen before, and `fresh` then triggers the
      // one read.
      auto [at, fresh] = bundles.try_emplace(e->bundle_id);
      if (fresh)
        at->second = read_file(release.out /
                               pp::bundle_path(static_cast<std::uint64_t>(e->bundle_id)));
      const std::string& bundle = at->second;
      std::string plain(static_cast<std::size_t>(e->uncompressed_size), '\0');
      // On failure ZSTD_decompress returns an error code in place of a size, so this one
      // comparison catches both a bad frame and a wrong length.
      ASSERT_EQ(ZSTD_decompress(plain.data(), plain.size(), bundle.data() + e->offset,
                                static_cast<std::size_t>(e->compressed_size)),
                plain.size());
      content += plain;
    }
    // The order matters: content goes first, while the file is still writable, and the time last,
    // since writing would change it. Setting the time needs ownership, not write permission, so it
    // works on a read-only file.
    testing_support::write_file(root / *rel, content);
    if (f.executable)
      fs::permissions(root / *rel, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add);
    if (f.read_only)
      fs::permissions(root / *rel, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / *rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
}

std::vector<pp::database::FileRow> release_file_rows(const Release& release) {
  const pp::Manifest& m = release.reader->manifest();
  pp::ManifestPaths paths(*release.reader);
  std::vector<pp::database::FileRow> rows;
  for (const pp::File& f : m.files) {
    auto rel = paths.file_path(f);
    // A file whose path cannot be resolved gets no row, whereas install_release fails the test for
    // it.
    if (!rel) continue;
    // Attribute bits: 1 for executable, 2 for read-only, so a file with both marks gets 3.
    pp::database::FileRow row{pp::stored_path_id(*rel), *rel, static_cast<std::int64_t>(f.size), file_time(f.timestamp),
                              (f.executable ? 1 : 0) | (f.read_only ? 2 : 0), f.symlink_target.value_or("")};
    // With no matching set, the row keeps its default chunking values.
    if (const auto* set = parameters_of(m, f)) {
      row.chunking_version = set->version;
      row.min_chunk_size = set->min_chunk_size;
      row.chunk_size = set->chunk_size;
      row.max_chunk_size = set->max_chunk_size;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<pp::database::ChunkRow> release_chunk_rows(const Release& release) {
  const auto index = release.reader->chunk_index();
  pp::ManifestPaths paths(*release.reader);
  std::vector<pp::database::ChunkRow> rows;
  for (const pp::File& f : release.reader->manifest().files) {
    auto rel = paths.file_path(f);
    if (!rel) continue;
    // Offsets are running sums within one file: sizes 4096, 5000 and 300 give 0, 4096 and 9096.
    std::int64_t offset = 0;
    for (std::int64_t chunk_id : f.chunk_ids) {
      const pp::ManifestChunkIndexEntry* e = index->find(chunk_id);
      // A chunk absent from the index still gets a row, with size 0, and the next row then repeats
      // its offset.
      const std::int64_t size = e ? e->uncompressed_size : 0;
      rows.push_back({pp::stored_path_id(*rel), offset, chunk_id, size});
      offset += size;
    }
  }
  return rows;
}

void set_mtime_seconds(const fs::path& path, std::int64_t seconds) { set_mtime(path, seconds, 0); }

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::int64_t file_time_of(const fs::path& path) {
  // 100 ns ticks from 1601 to 1970.
  constexpr std::int64_t kUnixEpochFileTime = 116444736000000000;
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  const std::int64_t t =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100 + kUnixEpochFileTime;
  // One second before 1970 comes out 10,000,000 ticks below the offset and is returned as 0.
  return t < kUnixEpochFileTime ? 0 : t;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on every run, and
  // a shorter string is a prefix of a longer one.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

pp::File& add_manifest_file(pp::Manifest& manifest, std::string_view rel) {
  std::int64_t parent = 0;
  std::string so_far;
  std::string_view rest = rel;
  // For "a/b/name" the first pass adds "a" under parent 0, the second adds "b" under the id of
  // "a", and "name" is left over as the file name.
  for (auto sep = rest.find('/'); sep != std::string_view::npos; sep = rest.find('/')) {
    const std::string part(rest.substr(0, sep));
    so_far = so_far.empty() ? part : so_far + "/" + part;
    // The id comes from the whole path so far, not from the last part, so that "a/x" and "b/x" are
    // looked up as different folders.
    const std::int64_t id = pp::stored_path_id(so_far);
    const bool known = std::any_of(manifest.directories.begin(), manifest.directories.end(),
                                   [&](const pp::Directory& d) { return d.id == id; });
    if (!known) manifest.directories.push_back({id, parent, part});
    parent = id;
    rest.remove_prefix(sep + 1);
  }
  // The returned reference is good only until another file is added to the manifest.
  pp::File& file = manifest.files.emplace_back();
  file.id = static_cast<std::int64_t>(manifest.files.size());
  file.directory_id = parent;
  file.name = std::string(rest);
  return file;
}

}  // namespace release_fixture
