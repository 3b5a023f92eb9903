#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "launcher/updates/updater.hpp"
#include "platform/process/child_process.hpp"

namespace launcher::updates {
namespace {

std::string os_text(int err) { return std::strerror(err); }

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_text(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> start_installer(const std::filesystem::path& parent,
                                                 std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // mkdtemp makes the folder 0700 under a name nobody can take first, so no
  // other user can swap the verified file before it runs.
  std::string pattern = (parent / "orvalinde-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot create a folder in " + parent.string() + ": " + os_text(errno));
  }
  const std::filesystem::path folder = pattern;
  const auto program = folder / "installer";
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    std::filesystem::remove_all(folder, ec);
    return std::unexpected(std::move(text));
  };
  const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return fail("cannot create " + program.string() + ": " + os_text(errno));
  auto written = write_all(fd, bytes);
  const bool synced = written && ::fsync(fd) == 0;
  const int sync_error = errno;
  ::close(fd);
  if (!written) return fail("cannot write " + program.string() + ": " + written.error());
  if (!synced) return fail("cannot write " + program.string() + ": " + os_text(sync_error));

  platform::process::SpawnOptions options;
  options.program = program;
  options.new_session = true;
  // A child another thread forks at this moment may still hold a copy of the
  // written descriptor until it execs, which makes the file busy: retry briefly.
  for (int attempt = 0;; ++attempt) {
    auto child = platform::process::spawn(options);
    if (child) return {};  // the installer outlives us; dropping the handle neither waits nor kills
    if (child.error().raw_os_error == ETXTBSY && attempt < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return fail("cannot start the installer " + program.string() + ": " + child.error().message);
  }
}

}  // namespace launcher::updates
