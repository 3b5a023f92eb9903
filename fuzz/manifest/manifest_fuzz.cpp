// Header parse, load and MessagePack decode over arbitrary bytes: no crash,
// no sanitizer report, no allocation beyond what the input can justify.
// The input is tried three ways: as a whole manifest file, as a file whose
// body is the input stored in one raw zstd block (so the fuzzer reaches the
// decoder through a real load), and as a bare body for the decoder, whose
// records then go through the checks across records (the file-size rule
// and the link chains) that a load runs.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "patcher/patch/manifest/codec.hpp"
#include "patcher/patch/manifest/header.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/manifest/release_records.hpp"

namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A file whose body is one zstd frame holding `body` as a raw block.
std::vector<std::uint8_t> wrap(const std::uint8_t* body, std::size_t size) {
  std::vector<std::uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00};  // magic, no content size, 128 KiB window
  frame.back() = 0x38;                                               // window descriptor
  put_le(frame, (size << 3) | 1, 3);                                 // last block, raw
  frame.insert(frame.end(), body, body + size);
  std::vector<std::uint8_t> file = {'O', 'M', 'A', 'N', 3, 0, 0, 0};
  put_le(file, 28, 4);
  put_le(file, frame.size(), 4);
  put_le(file, XXH64(body, size, 0), 8);
  put_le(file, size, 4);
  file.insert(file.end(), frame.begin(), frame.end());
  return file;
}

void exercise(const patcher::patch::PatchManifestReader& reader) {
  if (!reader.is_loaded()) return;
  patcher::patch::ManifestPaths paths(reader);
  for (const auto& f : reader.manifest().files) (void)paths.file_path(f);
  (void)reader.chunk_index();
}

void load(std::vector<std::uint8_t> bytes, std::uint64_t limit) {
  patcher::patch::PatchManifestReader reader(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)),
                                             std::nullopt, limit);
  (void)reader.load();
  exercise(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace header = patcher::patch::manifest_reader::header;
  (void)header::parse(data, size, size, 0);
  (void)header::parse(data, size, size + 1000, 1000);
  load(std::vector<std::uint8_t>(data, data + size), size > 0 ? data[0] * 97u : 0);
  if (size < (1u << 17)) load(wrap(data, size), 0);
  if (auto decoded = patcher::patch::manifest_codec::decode_msgpack({data, size})) {
    auto reader = patcher::patch::PatchManifestReader::loaded({}, std::move(*decoded));
    (void)patcher::patch::release_records::check_file_sizes(reader, *reader.chunk_index());
    (void)patcher::patch::release_records::check_link_chains(reader);
  }
  return 0;
}
