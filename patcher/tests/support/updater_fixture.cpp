/*
 * Sets up an update from one release to the next: writes two source folders with fixed content,
 * builds both into the same content folder and starts nginx on it. The two file sets differ in
 * chosen ways, so a test can compare an updated install with source(2) through tree().
 */
#include "patcher/tests/support/updater_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "testing/support/temp_dir.hpp"

namespace updater_fixture {

namespace fs = std::filesystem;

// A missing root gives an empty map. Empty folders leave no trace in the result, and a link to a
// regular file is listed with its target's bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).generic_string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TwoReleases::TwoReleases(const fs::path& d, long nanoseconds) : dir(d) {
  const std::string big = random_bytes(300000, 1), moved = random_bytes(90000, 2), dropped = random_bytes(50000, 3);
  std::string edited = big;
  // Inverts 100 bytes in the middle and keeps the length, so everything before and after still
  // matches the first release.
  for (std::size_t i = 150000; i < 150100; ++i) edited[i] = static_cast<char>(~edited[i]);
  const std::map<std::string, std::string> one = {{"Game/Data/big.bin", big},
                                                  {"Game/Data/moved.bin", moved},
                                                  {"Game/readme.txt", "hello\n"},
                                                  {"old.dat", dropped}};
  // Against the first set, big.bin is edited in place, moved.bin changes folder, readme.txt stays
  // the same, old.dat disappears while its bytes return as copy.bin, and new.bin has content of
  // its own.
  const std::map<std::string, std::string> two = {{"Game/Data/big.bin", edited},
                                                  {"Game/Maps/moved.bin", moved},
                                                  {"Game/readme.txt", "hello\n"},
                                                  {"Game/Data/copy.bin", dropped},
                                                  {"new.bin", random_bytes(70000, 4)}};
  for (const auto& [files, folder] : {std::pair{&one, source(1)}, std::pair{&two, source(2)}}) {
    for (const auto& [rel, content] : *files) {
      testing_support::write_file(folder / rel, content);
      // Comes after the write, which would otherwise leave the current time on the file.
      release_fixture::set_mtime(folder / rel, 1'700'000'000, nanoseconds);
    }
  }
  // Both builds use `dir` as key folder, so the second reuses the first one's key and public_key()
  // fits both releases.
  v1 = release_fixture::build_release(dir, source(1), dir / "www");
  v2 = release_fixture::build_release(dir, source(2), dir / "www");
  nginx = std::make_unique<content_services::NginxServer>(dir / "www", dir / "nginx");
}

std::string TwoReleases::manifest_url(int version) const {
  // Any version other than 1 selects the second release, as in source().
  return nginx->http_url("/manifests/" + (version == 1 ? v1.id : v2.id) + ".manifest");
}

std::vector<std::uint8_t> TwoReleases::public_key_bytes() const {
  const std::string bytes = testing_support::read_file(public_key());
  return {bytes.begin(), bytes.end()};
}

}  // namespace updater_fixture
