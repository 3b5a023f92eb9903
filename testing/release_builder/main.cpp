// release_builder SOURCE_DIR --out CONTENT_DIR --key PRIVATE.pem --version V
//                 --min N --avg N --max N [--tag NAME=GLOB ...]
// Chunks every file of SOURCE_DIR with chunking version V (1-4, which also
// picks the chunk digest), compresses each distinct chunk with zstd, packs
// them into bundles and writes a signed manifest. Prints the manifest id.
//
// What it writes is what the agent reads: one chunking parameter set with id
// 0, bundles at bundles/{id:016x}.bundle as the download queue requests them,
// directory ids that are the path ids of the directories' paths, and file
// timestamps in nanoseconds since 1970. A file without its owner's write bit
// is marked read-only, one with its owner's execute bit executable; a
// symbolic link becomes a link entry with its target as it stands (no
// chunks, the link's own time).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <xxhash.h>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher-chunker/chunker/file_source.hpp"
#include "patcher/matcher/glob.hpp"
#include "patcher/patch/manifest/model.hpp"
#include "patcher/patch/manifest/path_id.hpp"
#include "testing/manifest_writer/writer.hpp"
#include "patcher/patch/manifest/content_layout.hpp"

namespace fs = std::filesystem;
namespace pp = patcher::patch;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kBundleTarget = 4 * 1024 * 1024;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "release_builder: %s\n", message.c_str());
  std::exit(1);
}

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

Bytes sign(EVP_PKEY* key, const Bytes& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
    fail("signing failed");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) fail("signing failed");
  sig.resize(len);
  return sig;
}

// Modification time in nanoseconds since 1970, the unit the manifest and the
// patch database share. Files older than 1970 wrap like the unsigned field does.
std::uint64_t modification_time_ns(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) fail("cannot stat " + path.string());
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return static_cast<std::uint64_t>(ns);
}

struct Tagging {
  std::string name;
  patcher::matcher::CompiledGlob glob;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds release content from a folder"};
  std::string source_dir, out_dir, key_path;
  unsigned version = 0;
  std::uint32_t min_len = 0, avg_len = 0, max_len = 0;
  std::vector<std::string> tags;
  app.add_option("SOURCE_DIR", source_dir)->required();
  app.add_option("--out", out_dir)->required();
  app.add_option("--key", key_path)->required();
  app.add_option("--version", version, "Chunking version 1-4 (4 BLAKE3, 3 PBKDF2-SHA-256, 2 SHA-256, 1 SHA-512 ids)")
      ->required()
      ->check(CLI::Range(1, 4));
  app.add_option("--min", min_len)->required();
  app.add_option("--avg", avg_len)->required();
  app.add_option("--max", max_len)->required();
  app.add_option("--tag", tags);
  CLI11_PARSE(app, argc, argv);

  std::unique_ptr<FILE, decltype(&std::fclose)> key_file(std::fopen(key_path.c_str(), "rb"), std::fclose);
  if (!key_file) fail("cannot open key " + key_path);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) fail("cannot read private key " + key_path);

  std::vector<Tagging> taggings;
  for (const std::string& t : tags) {
    const auto eq = t.find('=');
    if (eq == std::string::npos || eq == 0) fail("--tag expects NAME=GLOB: " + t);
    auto glob = patcher::matcher::CompiledGlob::compile(t.substr(eq + 1));
    if (!glob) fail("bad glob " + t + ": " + glob.error());
    taggings.push_back({t.substr(0, eq), std::move(*glob)});
  }
  if (taggings.size() > 64) fail("at most 64 tags");

  pp::Manifest m;
  for (std::size_t i = 0; i < taggings.size(); ++i) m.tags.push_back({static_cast<std::uint8_t>(i + 1), taggings[i].name});
  constexpr std::uint16_t kParameterSetId = 0;
  const auto chunking_version = static_cast<std::uint8_t>(version);
  m.chunking_parameters.push_back({kParameterSetId, chunking_version, min_len, avg_len, max_len});

  // Cut and digest exactly as the agent's rechunker does, so the ids agree.
  patcher_chunker::PatchChunkerContext context;
  context.min_chunk_len = min_len;
  context.avg_chunk_len = avg_len;
  context.max_chunk_len = max_len;
  context.chunking_version = chunking_version;
  context.hash_kind = chunking_version;
  context.scan_alignment = 32;
  context.simd_level = chunking_version >= 4 ? patcher_chunker::highest_simd_level() : 1;
  const std::uint64_t read_len = std::max<std::uint64_t>(max_len, 4194304);
  const patcher_chunker::PatchChunkerReadSettings settings{read_len, read_len};

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(source_dir))
    // Lexically: a link must keep its own path, not its target's.
    if (entry.is_symlink() || entry.is_regular_file()) files.push_back(entry.path().lexically_relative(source_dir));
  std::sort(files.begin(), files.end());

  std::map<std::string, std::int64_t> dir_ids;  // relative folder -> id
  std::set<std::int64_t> seen_chunks;
  Bytes bundle_bytes;
  std::vector<pp::Chunk> bundle_chunks;
  auto close_bundle = [&] {
    if (bundle_chunks.empty()) return;
    const auto id = static_cast<std::int64_t>(XXH64(bundle_bytes.data(), bundle_bytes.size(), 0));
    write_all(fs::path(out_dir) / patcher::patch::bundle_path(static_cast<std::uint64_t>(id)), bundle_bytes);
    m.bundles.push_back({id, 0, std::move(bundle_chunks)});
    bundle_chunks.clear();
    bundle_bytes.clear();
  };

  std::int64_t next_file_id = 1;
  for (const fs::path& rel : files) {
    std::int64_t parent = 0;
    fs::path folder;
    for (const fs::path& part : rel.parent_path()) {
      folder /= part;
      auto [it, inserted] = dir_ids.try_emplace(folder.generic_string(), patcher::patch::stored_path_id(folder.generic_string()));
      if (inserted) m.directories.push_back({it->second, parent, part.string()});
      parent = it->second;
    }
    const fs::path full = fs::path(source_dir) / rel;
    pp::File f;
    f.id = next_file_id++;
    f.directory_id = parent;
    f.name = rel.filename().string();
    f.chunking_parameter_set_id = kParameterSetId;
    f.timestamp = modification_time_ns(full);
    for (std::size_t i = 0; i < taggings.size(); ++i)
      if (taggings[i].glob.matches(rel.generic_string())) f.tags |= std::uint64_t{1} << i;
    if (fs::is_symlink(full)) {
      f.symlink_target = fs::read_symlink(full).generic_string();
      m.files.push_back(std::move(f));
      continue;
    }
    const auto perms = fs::status(full).permissions();
    f.read_only = (perms & fs::perms::owner_write) == fs::perms::none ? 1 : 0;
    f.executable = (perms & fs::perms::owner_exec) != fs::perms::none ? 1 : 0;
    const Bytes content = read_all(full);
    f.size = content.size();
    auto source = patcher_chunker::PatchChunkerFileSource::open(full);
    if (!source) fail("cannot open " + full.string());
    auto stream = patcher_chunker::PatchChunker::ChunkFileRange(settings, context, *source, 0, 0, content.size());
    while (auto item = stream.next()) {
      if (!*item) fail("chunking " + rel.string() + " failed");
      const auto& range = **item;
      f.chunk_ids.push_back(range.id);
      if (!seen_chunks.insert(range.id).second) continue;
      const Bytes packed = manifest_writer::zstd_compress(
          std::span<const std::uint8_t>(content.data() + range.offset, range.length));
      bundle_bytes.insert(bundle_bytes.end(), packed.begin(), packed.end());
      bundle_chunks.push_back({range.id, static_cast<std::int32_t>(packed.size()), static_cast<std::int32_t>(range.length)});
      if (bundle_bytes.size() >= kBundleTarget) close_bundle();
    }
    m.files.push_back(std::move(f));
  }
  close_bundle();

  const Bytes body = manifest_writer::encode_body(m);
  const Bytes compressed = manifest_writer::zstd_compress(body);
  manifest_writer::HeaderFields h;
  h.signed_flag = 1;
  h.body_length = static_cast<std::uint32_t>(compressed.size());
  h.manifest_id = XXH64(body.data(), body.size(), 0);
  h.uncompressed_size = static_cast<std::uint32_t>(body.size());
  Bytes file = manifest_writer::make_header(h);
  file.insert(file.end(), compressed.begin(), compressed.end());
  const Bytes sig = sign(key.get(), file);
  file.insert(file.end(), sig.begin(), sig.end());
  write_all(fs::path(out_dir) / patcher::patch::manifest_path(h.manifest_id), file);
  std::printf("%016llX\n", static_cast<unsigned long long>(h.manifest_id));
  return 0;
}
