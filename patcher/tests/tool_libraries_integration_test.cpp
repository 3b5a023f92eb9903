// patcher_tool loads OpenSSL on the first call that needs it. Run with a
// library path whose libcrypto cannot be loaded, a command that never hashes
// with OpenSSL works as before, and one that does stops with the reason
// instead of hashing with nothing. Over HTTPS, the TLS contexts libcurl makes
// and the calls that configure and verify them meet in one OpenSSL.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "patcher/tests/support/updater_fixture.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"
#include "testing/support/start_up_libraries.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using testing_support::built_program;
using testing_support::run_command;

std::vector<std::string> chunk_args(const std::string& version, const std::string& file) {
  return {built_program("patcher_tool"), "chunk", "--version", version, "--min", "4096", "--avg", "16384", "--max",
          "65536", file};
}

std::vector<std::string> with_library_path(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "LD_LIBRARY_PATH=" + dir});
  return args;
}

TEST(ToolLibraries, OpenSslIsLoadedOnlyByCommandsThatUseIt) {
  testing_support::TempDir dir("orv-tool-libraries");
  std::string bytes(300000, '\0');
  std::mt19937 rng(7);
  for (char& c : bytes) c = char(rng());
  const std::string file = (dir / "input.bin").string();
  testing_support::write_file(file, bytes);
  const std::string broken = (dir / "lib").string();
  testing_support::write_file(dir / "lib" / "libcrypto.so.3", "not a library");

  struct Case {
    const char* version;  // 4 hashes with BLAKE3, 1-3 with OpenSSL
    bool needs_openssl;
  };
  for (const Case& c : {Case{"4", false}, Case{"1", true}, Case{"2", true}, Case{"3", true}}) {
    SCOPED_TRACE(c.version);
    const auto normal = run_command(chunk_args(c.version, file));
    ASSERT_EQ(normal.exit_code, 0) << normal.err;
    ASSERT_FALSE(normal.out.empty());
    const auto r = run_command(with_library_path(broken, chunk_args(c.version, file)));
    if (!c.needs_openssl) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, normal.out);
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Outermost first: what could not be loaded, then the loader's reason.
    const auto newline = r.err.find('\n');
    ASSERT_NE(newline, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(0, newline), "Failed to load OpenSSL (library libcrypto.so.3)");
    EXPECT_NE(r.err.find(broken + "/libcrypto.so.3", newline), std::string::npos) << r.err;
  }
}

// Neither the C++ runtime nor the libraries the tool loads on first use
// (libcurl, OpenSSL) are mapped at start-up.
TEST(ToolLibraries, StartsWithoutTheLibrariesItLoadsOnDemand) {
  const auto listing = testing_support::start_up_libraries(built_program("patcher_tool"));
  ASSERT_NE(listing.find("libc.so"), std::string::npos) << listing;
  EXPECT_EQ(testing_support::libraries_named(listing, {"libcurl", "libssl", "libcrypto"}), std::vector<std::string>{})
      << listing;
  if (testing_support::kToolsKeepSharedCxxRuntime) GTEST_SKIP() << "sanitizer builds load the shared C++ runtime";
  EXPECT_EQ(testing_support::libraries_named(listing, {"libstdc++", "libgcc_s", "libspdlog", "libfmt"}),
            std::vector<std::string>{})
      << listing;
}

TEST(ToolLibraries, PatchesOverHttpsOnlyFromATrustedServer) {
  testing_support::TempDir dir("orv-tool-https");
  updater_fixture::TwoReleases releases{dir.path()};
  const auto ca = content_services::TestCertificateAuthority::create(dir / "ca");
  content_services::NginxServer server(dir / "www", dir / "nginx-tls",
                                       content_services::TlsFiles{ca.server_cert, ca.server_key});
  const auto install = dir / "install";
  const auto database = dir / "state" / "patch.db";
  std::filesystem::create_directories(database.parent_path());
  auto patch = [&](const std::string& trust) {
    return run_command({"/usr/bin/env", trust, built_program("patcher_tool"), "patch", install.string(), "--manifest",
                        server.https_url("/manifests/" + releases.v1.id + ".manifest"), "--public-key",
                        releases.public_key().string(), "--database", database.string()});
  };
  // The test authority is no root of the system's: the certificate is refused.
  const auto refused = patch("SSL_CERT_FILE=" + (dir / "no-such-roots.pem").string());
  EXPECT_NE(refused.exit_code, 0) << refused.out;
  if (std::filesystem::exists(install)) EXPECT_NE(updater_fixture::tree(install), updater_fixture::tree(releases.source(1)));
  const auto trusted = patch("SSL_CERT_FILE=" + ca.ca_cert.string());
  ASSERT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_EQ(updater_fixture::tree(install), updater_fixture::tree(releases.source(1)));
}

}  // namespace
