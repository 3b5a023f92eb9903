/*
 * Turns good release manifests into hostile ones, and builds seed inputs for fuzzing. The release
 * writers share a path: read the manifest by id, encode its body again, compress, add header and
 * signature, and store the result in the same manifests folder. The seeds start from a small
 * manifest in memory instead and are returned as bytes, with no file touched. zstd_zeros supplies
 * the oversized second frame to both the bomb release and the bomb seed.
 */
#include "testing/manifest_writer/hostile.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "patcher/patch/manifest/reader.hpp"

namespace manifest_writer {

namespace fs = std::filesystem;
namespace pp = patcher::patch;

namespace {

fs::path manifest_file(const fs::path& content, const std::string& id) {
  return content / "manifests" / (id + ".manifest");
}

// Replaces a file of the same name. The manifests folder must exist already, as opening a stream
// creates no directories. The name is handed back so that callers can return it as the id.
std::string store(const fs::path& content, const Bytes& file, const std::string& name) {
  std::ofstream out(manifest_file(content, name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) throw std::runtime_error("cannot write the manifest " + name);
  return name;
}

}  // namespace

// One block of 1 MiB is fed again and again, so memory grows only with the compressed output. For
// 2.5 MiB the rounds take 1, 1 and 0.5 MiB, and the last one ends the frame; a count of 0 still
// gives a valid empty frame.
Bytes zstd_zeros(std::uint64_t count) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  const Bytes zeros(1 << 20, 0);
  Bytes out;
  Bytes buffer(ZSTD_CStreamOutSize());
  for (std::uint64_t left = count;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= n;
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    for (;;) {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      const std::size_t pending = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      if (ZSTD_isError(pending)) throw std::runtime_error(ZSTD_getErrorName(pending));
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(o.pos));
      // While continuing, it is enough that the input was consumed. At the end the loop must go on
      // until nothing is pending, or the frame would lack its tail.
      if (mode == ZSTD_e_end ? pending == 0 : in.pos == in.size) break;
    }
    if (left == 0) return out;
  }
}

pp::Manifest read_release_manifest(const fs::path& content, const std::string& id) {
  std::ifstream in(manifest_file(content, id), std::ios::binary);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
  pp::PatchManifestReader reader(std::move(bytes), std::nullopt, 0);
  if (auto loaded = reader.load(); !loaded) throw std::runtime_error("cannot read the manifest " + id);
  return reader.take_manifest();
}

// The new id is the hash of the edited, uncompressed body, the same value assemble puts in the
// header, so file name and header agree. It is padded to 16 upper-case digits.
std::string write_edited_release(const fs::path& content, const std::string& id, const KeyPair& key,
                                 const std::function<void(pp::Manifest&)>& edit) {
  pp::Manifest manifest = read_release_manifest(content, id);
  edit(manifest);
  WriteOptions options;
  options.signer = &key;
  const Bytes body = encode_body(manifest);
  return store(content, assemble(body, zstd_compress(body), options), fmt::format("{:016X}", xxh64(body)));
}

// The header is filled by hand because assemble would announce the real body's size. body_length
// spans both frames, so the zeros count as part of the body, while the id is hashed from the real
// body alone.
std::string write_bomb_release(const fs::path& content, const std::string& id, const KeyPair& key,
                               std::uint64_t hidden_zeros, std::uint32_t announced) {
  const Bytes body = encode_body(read_release_manifest(content, id));
  Bytes compressed = zstd_compress(body);
  const Bytes zeros = zstd_zeros(hidden_zeros);
  compressed.insert(compressed.end(), zeros.begin(), zeros.end());
  HeaderFields h;
  h.signed_flag = 1;
  h.body_length = static_cast<std::uint32_t>(compressed.size());
  h.manifest_id = xxh64(body);
  h.uncompressed_size = announced != 0 ? announced : static_cast<std::uint32_t>(body.size());
  Bytes file = make_header(h);
  file.insert(file.end(), compressed.begin(), compressed.end());
  // Signed last, over the header and both frames, so the signature matches although the announced
  // size does not.
  const Bytes signature = key.sign(file);
  file.insert(file.end(), signature.begin(), signature.end());
  // Its own name: the header carries the real body's id, the original's.
  return store(content, file, fmt::format("{:016X}-bomb", h.manifest_id));
}

std::vector<std::pair<std::string, Bytes>> hostile_fuzz_seeds() {
  // A consistent start: the file's 5000 bytes equal its one chunk, and directory 2 (sub) lies in
  // directory 1 (Game), whose parent is 0, the root.
  auto base = [] {
    pp::Manifest m;
    m.directories = {{1, 0, "Game"}, {2, 1, "sub"}};
    pp::File f;
    f.id = 1;
    f.directory_id = 1;
    f.name = "a.pak";
    f.size = 5000;
    f.chunk_ids = {5};
    m.files = {f};
    m.bundles = {{3, 1, {{5, 100, 5000}}}};
    return m;
  };
  auto link = [](pp::Manifest& m, std::int64_t dir, std::string name, std::string target) {
    pp::File f;
    // Follows on from the files present: the base holds one, so the first link gets id 2.
    f.id = static_cast<std::int64_t>(m.files.size()) + 1;
    f.directory_id = dir;
    f.name = std::move(name);
    f.symlink_target = std::move(target);
    m.files.push_back(std::move(f));
  };
  std::vector<std::pair<std::string, pp::Manifest>> cases;
  {
    // s1 leads to Game itself. Followed from Game/sub, s2 goes up to Game, through s1 to Game, up
    // to the root and then above it. Pure text folding of the same path stops at the root, so only
    // a check that follows s1 notices that s3 lands outside.
    auto m = base();
    link(m, 1, "s1", ".");
    link(m, 2, "s2", "../s1/../..");
    link(m, 0, "s3", "Game/sub/s2/outside");
    cases.emplace_back("link_chain_out", std::move(m));
  }
  {
    // The counterpart that stays inside: s3 leads to s2, which reaches Game/a.pak by way of s1.
    auto m = base();
    link(m, 1, "s1", ".");
    link(m, 2, "s2", "../s1/a.pak");
    link(m, 0, "s3", "Game/sub/s2");
    cases.emplace_back("link_chain_inside", std::move(m));
  }
  {
    // Resolving a needs b and resolving b needs a, with the path growing each time: b/x, a/y/x,
    // b/x/y/x.
    auto m = base();
    link(m, 0, "a", "b/x");
    link(m, 0, "b", "a/y");
    cases.emplace_back("link_loop", std::move(m));
  }
  {
    auto m = base();
    // The file claims 10 bytes while its chunk still unpacks to 5000.
    m.files[0].size = 10;
    cases.emplace_back("short_record", std::move(m));
  }
  std::vector<std::pair<std::string, Bytes>> seeds;
  for (const auto& [name, m] : cases) {
    const Bytes body = encode_body(m);
    seeds.emplace_back(name + ".msgpack", body);
    seeds.emplace_back(name + ".manifest", assemble(body, zstd_compress(body)));
  }
  const Bytes body = encode_body(base());
  Bytes compressed = zstd_compress(body);
  const Bytes zeros = zstd_zeros(std::uint64_t{1} << 20);
  compressed.insert(compressed.end(), zeros.begin(), zeros.end());
  // The header takes id and size from the real body only, so the extra 1 MiB of zeros goes
  // unannounced.
  seeds.emplace_back("bomb.manifest", assemble(body, compressed));
  return seeds;
}

}  // namespace manifest_writer
