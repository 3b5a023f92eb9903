/*
 * Replaces a file through a temporary one, with every step done on one thread by write_blocking;
 * write() only moves the path and the contents into a pool task that calls it. Each failure
 * becomes an AgentError whose context names the step. Once the temporary file exists, a failing
 * step leaves through `discard`, which removes it. The default names come from one process-wide
 * object whose generators are per thread, so concurrent writers share no generator state.
 */
#include "duskline/atomic_file/atomic_file.hpp"

#include <sys/random.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "runtime/run_blocking.hpp"

namespace duskline::atomic_file {

namespace {

using runtime::IoError;
using runtime::IoErrorKind;

// 62 characters in six places give about 56.8 billion names, so a collision by chance is rare.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The file system's error naming the path it concerns (` at path "..."`
// after its text); kind and OS code stay for the classification.
IoError at_path(const IoError& error, const std::filesystem::path& path) { return error.at_path(path.string()); }

errors::AgentError failure(IoError error, std::string context) { return errors::AgentError(std::move(error)).with_context(std::move(context)); }

class RandomTempNames final : public TempNames {
 public:
  std::string name(std::size_t attempt) override {
    thread_local std::minstd_rand generator(seed());
    // Three taken names in a row suggest a sequence that another writer has already used, so the
    // generator gets a new start. GRND_NONBLOCK keeps the call from waiting for entropy; if it
    // does not deliver all 8 bytes, the old sequence simply goes on.
    if (attempt == 3) {
      std::uint64_t fresh = 0;
      if (::getrandom(&fresh, sizeof fresh, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof fresh))
        generator.seed(static_cast<std::minstd_rand::result_type>(fresh ^ (fresh >> 32)));
    }
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string out = ".tmp";
    for (int i = 0; i < 6; ++i) out += kAlphabet[pick(generator)];
    return out;
  }

 private:
  // Names need to be unique, not unpredictable: the thread and the time.
  static std::minstd_rand::result_type seed() {
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto id = static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // The remainder plus one lies in 1 to 2147483646, exactly the states this generator can take;
    // a remainder of 0 becomes 1.
    return static_cast<std::minstd_rand::result_type>((t ^ (id * 0x9e3779b97f4a7c15ULL)) % 2147483646 + 1);
  }
};

}  // namespace

TempNames& random_temp_names() {
  static RandomTempNames names;
  return names;
}

errors::AgentResult<void> write_blocking(platform::FileSystem& fs, const std::filesystem::path& target,
                                         std::span<const std::uint8_t> contents, TempNames& names) {
  // A bare file name has no parent: nothing is created, and the temporary file goes to the current
  // directory.
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::create_directories(fs, parent); !made)
      return std::unexpected(failure(std::move(made.error()), fmt::format("creating {}", parent.string())));
  }
  const std::string create_context = fmt::format("creating temp file for {}", target.string());
  std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  // Makes the temporary path absolute while `target` stays as given. With "marks/a.json" under
  // /srv, the file is made in /srv/marks, the target's own folder, so the rename need not cross
  // file systems, where it could not be atomic.
  if (dir.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(failure(IoError::from_errno(ec.value()), create_context));
    dir = cwd / dir;
  }

  std::filesystem::path temp;
  std::unique_ptr<platform::File> file;
  // Attempts 0 to 65535 each try one name; the limit is tested before another is drawn.
  for (std::size_t attempt = 0; !file; ++attempt) {
    if (attempt == kMaxTempAttempts)
      return std::unexpected(
          failure(at_path(IoError::custom(IoErrorKind::AlreadyExists, "too many temporary files exist"), dir), create_context));
    temp = dir / names.name(attempt);
    // Created only when the name is free, so nothing planted under it (a
    // file, a link to another file) is ever opened or overwritten.
    auto opened = fs.open(temp, platform::OpenMode::CreateNew);
    // A taken name, reported as AlreadyExists or EADDRINUSE, leaves `file` empty and so starts
    // another round; any other error would not be cured by a new name.
    if (opened) {
      file = std::move(*opened);
    } else if (opened.error().kind != IoErrorKind::AlreadyExists && opened.error().raw_os_error != EADDRINUSE) {
      return std::unexpected(failure(at_path(opened.error(), temp), create_context));
    }
  }

  // Closes the file before removing it. The removal's own result is ignored so that the caller
  // sees the error that stopped the write.
  auto discard = [&](IoError error, std::string context) {
    file.reset();
    (void)fs.remove_file(temp);
    return std::unexpected(failure(std::move(error), std::move(context)));
  };
  // A write may be partial: if 4 of 10 bytes are taken, the next call offers the remaining 6 at
  // offset 4. Empty contents skip the loop and yield an empty file.
  for (std::size_t done = 0; done < contents.size();) {
    auto wrote = file->write_at(done, contents.subspan(done));
    if (!wrote) return discard(at_path(wrote.error(), temp), fmt::format("writing temp file for {}", target.string()));
    // Zero bytes written is no progress, and without this check the loop would never end.
    if (*wrote == 0)
      return discard(at_path(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"), temp),
                     fmt::format("writing temp file for {}", target.string()));
    done += *wrote;
  }
  // Must come before the rename; otherwise a crash could leave the target's name on a file whose
  // data never reached the disk.
  if (auto synced = file->sync(); !synced)
    return discard(std::move(synced.error()), fmt::format("syncing temp file for {}", target.string()));
  file.reset();
  if (auto moved = fs.rename(temp, target, /*replace=*/true); !moved)
    return discard(std::move(moved.error()), fmt::format("persisting temp file for {}", target.string()));
  return {};
}

boost::asio::awaitable<errors::AgentResult<void>> write(runtime::BlockingPool& pool, platform::FileSystem& fs,
                                                        std::filesystem::path target, std::string contents) {
  // `fs` is captured by reference and must outlive the task, while the path and the contents are
  // moved in.
  auto done = co_await runtime::run_blocking(pool, runtime::CancellationToken(),
                                             [&fs, target = std::move(target), contents = std::move(contents)](const runtime::CancellationToken&) {
                                               const auto* bytes = reinterpret_cast<const std::uint8_t*>(contents.data());
                                               return write_blocking(fs, target, {bytes, contents.size()});
                                             });
  // Two results are nested: the outer one tells whether the task ran, the inner one is
  // write_blocking's own and is passed on unchanged.
  if (!done) {
    const std::string why = done.error().join_failure ? done.error().join_failure->description : "the task did not run";
    co_return std::unexpected(errors::AgentError::message(why).with_context("joining atomic file write task"));
  }
  co_return std::move(*done);
}

}  // namespace duskline::atomic_file
