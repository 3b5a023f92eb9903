#pragma once
// Two releases of a small game made by release_builder into one content
// folder served by a local nginx, for the patch operation tests: the
// manifest URLs as the agent gets them, the public key, helpers to compare
// an install with a release's source folder.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "patcher/tests/support/release_fixture.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/temp_dir.hpp"

namespace updater_fixture {

// Every regular file below `root` by relative path, with its bytes.
std::map<std::string, std::string> tree(const std::filesystem::path& root);

std::string random_bytes(std::size_t n, unsigned seed);

// Every source file's time is 1,700,000,000 s plus `nanoseconds`.
struct TwoReleases {
  explicit TwoReleases(const std::filesystem::path& dir, long nanoseconds = 0);

  std::filesystem::path dir;
  release_fixture::Release v1, v2;
  std::unique_ptr<content_services::NginxServer> nginx;

  std::filesystem::path source(int version) const { return dir / (version == 1 ? "src-1" : "src-2"); }
  std::string manifest_url(int version) const;
  std::filesystem::path public_key() const { return dir / "pub.der"; }
  std::vector<std::uint8_t> public_key_bytes() const;
};

}  // namespace updater_fixture
