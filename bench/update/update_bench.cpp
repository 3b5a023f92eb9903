// update_bench: bundle bytes of one v1 -> v2 update of the sample game
// (testing/sample_game: a 100-byte edit, 50 KB inserted, a file deleted, a
// new file made of pieces of others), measured at a local nginx, against
//   ideal:  the compressed size of the chunks v2 has and v1 has not;
//   casync: the bytes `casync extract --seed` fetches from a store of v2
//           with the old install as seed (skipped when casync is absent).
// Goal: within 1.15x of the ideal and below casync.
//
// Usage: update_bench [BUILD_BIN_DIR]   (default: the folder of this program)

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "patcher/patch/manifest/reader.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace pp = patcher::patch;
using testing_support::run_command;

namespace {

// Minimum, average and maximum chunk size, kept as text because they go onto command lines.
// release_builder and casync get the same three, so that the two are compared at equal chunk
// sizes.
constexpr const char* kChunkSizes[] = {"16384", "65536", "262144"};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "update_bench: " << what << '\n';
  std::exit(1);
}

// Returns only when the command has exited with 0. Otherwise the program ends with the command's
// error output, so callers need no check of their own.
testing_support::CommandResult must(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (r.exit_code != 0) fail(argv[0] + " failed: " + r.err);
  return r;
}

// command is built into the shell, hence the sh -c. The name goes into the shell text unquoted, so
// it has to be a plain program name.
bool on_path(const std::string& program) {
  return run_command({"sh", "-c", "command -v " + program + " >/dev/null"}).exit_code == 0;
}

// The served body bytes of the log lines after `offset` whose URI contains `part`.
std::uint64_t served_bytes(const fs::path& log, std::uintmax_t offset, const std::string& part) {
  std::ifstream in(log);
  // The offset must be the start of a line, such as an earlier log_size, or the two-word reading
  // below would begin in the middle of an entry.
  in.seekg(static_cast<std::streamoff>(offset));
  std::uint64_t total = 0;
  // Each entry is two words, the URI and the byte count, as log_format in main sets them. The
  // lines "/bundles/a 700" and "/manifests/b 90" with the part "/bundles/" add up to 700.
  for (std::string uri, bytes; in >> uri >> bytes;) {
    if (uri.find(part) != std::string::npos) total += std::stoull(bytes);
  }
  return total;
}

// A log that cannot be read counts as empty, so counting then starts at its beginning.
std::uintmax_t log_size(const fs::path& log) {
  std::error_code ec;
  const auto n = fs::file_size(log, ec);
  return ec ? 0 : n;
}

// Waits until nginx has written the lines of finished requests.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// A file that cannot be opened yields no bytes, and it is left to the reader's load() to reject
// them. The program ends if it does.
std::shared_ptr<pp::PatchManifestReader> load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto reader = std::make_shared<pp::PatchManifestReader>(std::make_shared<const std::vector<std::uint8_t>>(bytes),
                                                          std::nullopt, 0);
  if (!reader->load()) fail("cannot read " + file.string());
  return reader;
}

// Compressed bytes of the chunks v2's files use that no file of v1 uses.
std::uint64_t ideal_bytes(const pp::PatchManifestReader& v1, const pp::PatchManifestReader& v2) {
  std::set<std::int64_t> old_chunks;
  for (const auto& f : v1.manifest().files) old_chunks.insert(f.chunk_ids.begin(), f.chunk_ids.end());
  const auto index = v2.chunk_index();
  std::set<std::int64_t> counted;
  std::uint64_t total = 0;
  for (const auto& f : v2.manifest().files) {
    for (auto id : f.chunk_ids) {
      // The insert is part of the test, so a chunk that v2 uses several times counts once. With
      // chunks 1 and 2 in v1, and files of 2, 3 and 3, 4 in v2, chunks 3 and 4 are added once
      // each.
      if (old_chunks.contains(id) || !counted.insert(id).second) continue;
      const auto* e = index->find(id);
      // Skipping the chunk would make the ideal too small and the ratio too large, so the program
      // stops instead.
      if (e == nullptr) fail("chunk missing from the index");
      total += static_cast<std::uint64_t>(e->compressed_size);
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // absolute() resolves argv[0] against the current directory, so the folder must be given as an
  // argument when the program was started by its bare name through PATH.
  const fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::absolute(argv[0]).parent_path();
  const fs::path source_root = fs::path(ORV_SOURCE_DIR);
  for (const char* tool : {"nginx", "openssl"}) {
    if (!on_path(tool) && !fs::exists(std::string("/usr/sbin/") + tool)) fail(std::string(tool) + " is not installed");
  }
  testing_support::TempDir work("orv-update-bench");
  const fs::path www = work / "www", sample = work / "sample";
  must({"/usr/bin/python3", (source_root / "testing/sample_game/make_sample.py").string(), sample.string()});
  // A key pair made for this run: release_builder gets the private key, and patcher_tool the
  // public half, written as a PKCS#1 structure in DER.
  must({"openssl", "genrsa", "-out", (work / "key.pem").string(), "2048"});
  must({"openssl", "rsa", "-in", (work / "key.pem").string(), "-RSAPublicKey_out", "-outform", "DER", "-out",
        (work / "pub.der").string()});
  // Both versions are built into www, the root that nginx serves, so one server offers the
  // manifests and bundles of both.
  auto release = [&](const char* version) {
    auto r = must({(bin / "release_builder").string(), (sample / version).string(), "--out", www.string(), "--key",
                   (work / "key.pem").string(), "--version", "4", "--min", kChunkSizes[0], "--avg", kChunkSizes[1],
                   "--max", kChunkSizes[2]});
    // The output begins with the 16-character id that names the manifest: patch and load both look
    // for manifests/<id>.manifest.
    return r.out.substr(0, 16);
  };
  const std::string v1 = release("v1"), v2 = release("v2");

  // nginx logging every request's URI and body bytes.
  const fs::path ng = work / "nginx", access_log = ng / "access.log";
  fs::create_directories(ng / "temp");
  const auto port = content_services::free_port();
  // The temporary stream closes at the end of the statement, so the file is complete before nginx
  // starts. Doubled braces are literal ones to fmt. With daemon and master_process off, nginx
  // stays in the foreground as the one process that was started. The temp paths lie in the work
  // folder, so no system folder has to be writable.
  std::ofstream(ng / "nginx.conf") << fmt::format(
      "daemon off; master_process off; worker_processes 1; pid {w}/nginx.pid; error_log {w}/error.log warn;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{ default_type application/octet-stream; sendfile on;\n"
      "  log_format bytes '$request_uri $body_bytes_sent'; access_log {w}/access.log bytes;\n"
      "  client_body_temp_path {w}/temp/b; proxy_temp_path {w}/temp/p; fastcgi_temp_path {w}/temp/f;\n"
      "  uwsgi_temp_path {w}/temp/u; scgi_temp_path {w}/temp/s;\n"
      "  server {{ listen 127.0.0.1:{port}; root {r}; }} }}\n",
      fmt::arg("w", ng.string()), fmt::arg("port", port), fmt::arg("r", www.string()));
  // -e sets the error log before the configuration is read; without it nginx would first try its
  // built-in path, which an ordinary user may not be able to write.
  auto nginx = content_services::BackgroundProcess::start(
      {"/usr/sbin/nginx", "-p", ng.string(), "-e", (ng / "error.log").string(), "-c", (ng / "nginx.conf").string()});
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // The wait is bounded: after 100 tries with pauses of 50 ms, a little over 5 seconds, the
  // program goes on whatever the result.
  for (int i = 0; i < 100 && run_command({"sh", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}).exit_code != 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Each call works on the same install folder and database. The first one therefore starts from
  // nothing, and the second finds v1 in place and updates it.
  auto patch = [&](const std::string& id) {
    must({(bin / "patcher_tool").string(), "patch", (work / "install").string(), "--manifest",
          base + "/manifests/" + id + ".manifest", "--public-key", (work / "pub.der").string(), "--database",
          (work / "patch.db").string(), "--json"});
  };
  patch(v1);
  settle();
  // Taken after settle(), because late log lines of the v1 install would otherwise count towards
  // the update.
  auto mark = log_size(access_log);
  patch(v2);
  settle();
  // Only requests for bundles count; the manifest is fetched from the same server but left out.
  const std::uint64_t ours = served_bytes(access_log, mark, "/bundles/");
  const std::uint64_t ideal =
      ideal_bytes(*load(www / "manifests" / (v1 + ".manifest")), *load(www / "manifests" / (v2 + ".manifest")));

  // Stays empty without casync, and the goal then rests on the ratio alone.
  std::optional<std::uint64_t> casync;
  if (on_path("casync")) {
    // casync takes the sizes as min:avg:max, here 16384:65536:262144.
    const std::string sizes = fmt::format("{}:{}:{}", kChunkSizes[0], kChunkSizes[1], kChunkSizes[2]);
    // The store goes under www so that nginx can serve it. The index stays outside and is read
    // from disk, so its size is not in the count.
    must({"casync", "make", "--store=" + (www / "castr").string(), "--chunk-size=" + sizes, "--compression=zstd",
          (work / "v2.caidx").string(), (sample / "v2").string()});
    settle();
    mark = log_size(access_log);
    must({"casync", "extract", "--store=" + base + "/castr", "--seed=" + (sample / "v1").string(),
          (work / "v2.caidx").string(), (work / "casync-out").string()});
    settle();
    casync = served_bytes(access_log, mark, "/castr/");
  } else {
    std::cout << "casync is not installed: its column is skipped (scripts/packages.d/bench.txt lists it)\n";
  }

  // An ideal of 0 cannot be divided by, so the ratio is then shown as 0.
  const double vs_ideal = ideal ? static_cast<double>(ours) / static_cast<double>(ideal) : 0;
  std::cout << fmt::format("update v1 -> v2 of the sample game (chunks {}/{}/{} bytes)\n", kChunkSizes[0],
                           kChunkSizes[1], kChunkSizes[2]);
  std::cout << fmt::format("  ours   {:>10} bytes  {:.3f}x ideal\n", ours, vs_ideal);
  std::cout << fmt::format("  ideal  {:>10} bytes  (compressed size of the new chunks)\n", ideal);
  if (casync) {
    std::cout << fmt::format("  casync {:>10} bytes  {:.3f}x ideal\n", *casync,
                             ideal ? static_cast<double>(*casync) / static_cast<double>(ideal) : 0);
  }
  // With an ideal of 1,000,000 bytes, 1,100,000 of ours is 1.10x and meets the goal if casync
  // fetched more than that. A missed goal is only printed: the exit status stays 0.
  const bool goal = vs_ideal <= 1.15 && (!casync || ours < *casync);
  std::cout << (goal ? "goal met: within 1.15x of the ideal and below casync\n" : "goal missed\n");
  return 0;
}
