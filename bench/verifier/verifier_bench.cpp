// verifier_bench [--files N] [--bytes B] [--scaling]
// Builds an install of N files (B bytes in all, sparse: verification reads
// metadata only) with a matching patch database, then times a verification
// against `find ROOT -printf` over the same tree (best of three each).
// --scaling also reports the scan time for 2,000, 20,000 and 200,000 files.

#include <fcntl.h>
#include <unistd.h>

#include <utility>  // before the asio headers
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "patcher/patch/database/file_operations.hpp"
#include "patcher/patch/verifier/verifier.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/run_awaitable.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace patcher::patch;

namespace {

// Drives io on the calling thread until the awaitable is done, so that the set-up and the timings
// read as plain sequential code.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  return testing_support::run_awaitable(io, std::move(aw));
}

// The same for an awaitable without a result. The coroutine sets done on the thread that runs this
// loop, so a plain bool is enough.
void run_void(asio::io_context& io, asio::awaitable<void> aw) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await std::move(aw); done = true; }, asio::detached);
  while (!done) {
    // An io_context that runs out of work stops, and then run_one_for returns at once without
    // waiting for anything. The restart lets it take up work that arrives later from another
    // thread.
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  // Leaves io ready for the next caller, even if the last step stopped it.
  io.restart();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "verifier_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Install {
  fs::path root;
  std::shared_ptr<database::PatchDatabase> db;
};

// Creates the files and one database row for each. Size and modification time in a row are those
// of the file on disk, since time_verify ends the program when the install does not verify clean.
Install build(asio::io_context& io, runtime::BlockingPool& pool, const fs::path& base, std::uint64_t files,
              std::uint64_t bytes) {
  Install in{base / "install", nullptr};
  auto opened = run(io, database::PatchDatabase::OpenWrite(base / "patch.db", {}, false, pool));
  if (!opened) die(opened.error().to_string());
  in.db = std::make_shared<database::PatchDatabase>(std::move(*opened));
  // One transaction holds all the rows, which saves a commit for each file.
  auto tx = run(io, in.db->BeginTransaction());
  if (!tx) die(tx.error().to_string());
  // The remainder is dropped: 2 GiB over 20,000 files gives 107,374 bytes each. The test for 0
  // files avoids a division by zero.
  const std::uint64_t each = files ? bytes / files : 0;
  for (std::uint64_t i = 0; i < files; ++i) {
    // Spreads the files over folders of 100, with 20 such folders in each upper one: file 4321
    // becomes Game/d002/s03/file004321.bin.
    const std::string rel = fmt::format("Game/d{:03}/s{:02}/file{:06}.bin", i / 2000, (i / 100) % 20, i);
    const fs::path p = in.root / rel;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // ftruncate gives the file its size without writing data, so even a large install takes little
    // disk space.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(each)) != 0) die("cannot create " + p.string());
    ::close(fd);
    // Read only now, because creating the file and changing its size set its modification time.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Counts in steps of 100 ns: 2 seconds and 500 ns make 20,000,005 before the epoch offset is
    // added.
    const std::int64_t ts = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100 +
                            platform::kUnixEpochFileTime;
    database::FileRow row{verifier::stored_path_id(rel), rel, static_cast<std::int64_t>(each), ts, 0, "", 4, 4096, 16384,
                          65536, 0};
    auto r = run(io, database::file_operations::update_file_in_transaction(*tx, std::move(row)));
    if (!r) die(r.error().to_string());
  }
  auto committed = run(io, database::transaction::commit(std::move(*tx)));
  if (!committed) die(committed.error().to_string());
  return in;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Only the Verify call is timed, not the set-up. An install that is not clean ends the program,
// since its time would not be that of the plain metadata check.
double time_verify(asio::io_context& io, runtime::BlockingPool& pool, const Install& in) {
  verifier::VerifyContext context;
  context.blocking_pool = &pool;
  verifier::VerifyParameters p;
  p.install_root = in.root;
  p.database = in.db;
  p.collect_known_paths = true;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(io, verifier::Verify(std::nullopt, context, p));
  const double s = seconds(std::chrono::steady_clock::now() - start);
  if (!r) die(r.error().to_string());
  if (!r->clean()) die("the generated install does not verify clean");
  return s;
}

// Size, time and mode make find read the metadata of each entry, which is the work the verifier is
// compared with. The time includes starting the shell and find. The path stands in single quotes,
// so it must not contain one.
double time_find(const fs::path& root) {
  const std::string cmd = fmt::format("find '{}' -printf '%p %s %T@ %m\\n' > /dev/null", root.string());
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) die("find failed");
  return seconds(std::chrono::steady_clock::now() - start);
}

// Calls f three times and keeps the smallest time, the one least disturbed by other work on the
// machine.
template <class F>
double best_of_three(F f) {
  double best = f();
  for (int i = 0; i < 2; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t files = 20000, bytes = 2ull << 30;
  bool scaling = false;
  // An option that needs a value but comes last fails its test and ends up as an unknown argument.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoull(argv[++i]);
    else if (a == "--bytes" && i + 1 < argc) bytes = std::stoull(argv[++i]);
    else if (a == "--scaling") scaling = true;
    else die("unknown argument " + a);
  }
  // Without sinks and at level Error, logging stays out of the output and the timings.
  runtime::log::set_default_dispatcher(std::make_shared<runtime::log::Dispatcher>(runtime::log::Level::Error,
                                                                                 std::vector<std::shared_ptr<runtime::log::Sink>>{}));
  asio::io_context io;
  runtime::BlockingPool pool;
  {
    // Declared before the install, so the database object is destroyed before the folder that
    // holds its file.
    testing_support::TempDir dir("orv-verifier-bench");
    Install in = build(io, pool, dir.path(), files, bytes);
    (void)time_find(in.root);  // warm the cache for both
    const double v = best_of_three([&] { return time_verify(io, pool, in); });
    const double f = best_of_three([&] { return time_find(in.root); });
    std::printf("install: %llu files, %.1f GiB (sparse)\n", static_cast<unsigned long long>(files),
                static_cast<double>(bytes) / (1ull << 30));
    std::printf("verify: %.3f s   find -printf: %.3f s   ratio: %.2fx (goal <= 2x)\n", v, f, v / f);
    // Moves the database out of the install, so it has to follow the last time_verify.
    run_void(io, database::PatchDatabase::close(std::move(*in.db)));
  }
  if (scaling) {
    for (std::uint64_t n : {2000ull, 20000ull, 200000ull}) {
      testing_support::TempDir dir("orv-verifier-bench-scale");
      // With 0 bytes the files are empty, as only their number matters here.
      Install in = build(io, pool, dir.path(), n, 0);
      (void)time_find(in.root);
      const double v = best_of_three([&] { return time_verify(io, pool, in); });
      const double f = best_of_three([&] { return time_find(in.root); });
      // Time per file in microseconds: 0.5 s for 20,000 files prints 25.0.
      std::printf("scaling: %7llu files  verify %.3f s (%.1f us/file)  find %.3f s  ratio %.2fx\n",
                  static_cast<unsigned long long>(n), v, v * 1e6 / static_cast<double>(n), f, v / f);
      run_void(io, database::PatchDatabase::close(std::move(*in.db)));
    }
  }
  return 0;
}
