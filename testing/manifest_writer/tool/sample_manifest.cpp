// sample_manifest OUT_DIR: writes OUT_DIR/sample.manifest (signed with a key
// pair made now) and OUT_DIR/public.der, the key that verifies it.
// sample_manifest --hostile-seeds OUT_DIR: writes the hostile cases the
// manifest fuzz target starts from (fuzz/manifest/seeds).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/manifest_writer/hostile.hpp"
#include "testing/manifest_writer/writer.hpp"

namespace {

bool write_bytes(const std::filesystem::path& path, const manifest_writer::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--hostile-seeds") {
    const std::filesystem::path dir = argv[2];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const auto& [name, bytes] : manifest_writer::hostile_fuzz_seeds()) {
      if (!write_bytes(dir / name, bytes)) {
        std::cerr << "sample_manifest: cannot write to " << dir << '\n';
        return 1;
      }
    }
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: sample_manifest OUT_DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto key = manifest_writer::KeyPair::generate();
  manifest_writer::WriteOptions options;
  options.signer = &key;
  options.gap = 4;
  if (!write_bytes(dir / "sample.manifest", manifest_writer::write_manifest(manifest_writer::sample_manifest(), options)) ||
      !write_bytes(dir / "public.der", key.public_der())) {
    std::cerr << "sample_manifest: cannot write to " << dir << '\n';
    return 1;
  }
  return 0;
}
