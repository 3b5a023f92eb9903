/*
 * Finds the folder of the old web storage database, copies it under a lock and reads the values
 * from the copy. read_legacy_profile runs the steps in order: locate_profile picks one folder from
 * profile_candidates, take_snapshot copies it, read_web_storage reads the copy, and the copy is
 * removed. The lock lives only inside take_snapshot, so it is released before the database copy is
 * opened. Failures travel up as string codes, while a profile that does not exist is an empty
 * optional.
 */
#include "launcher/core/legacy_storage/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>

#include "launcher/core/paths/launcher_paths.hpp"
#include "platform/paths/path_text.hpp"

namespace launcher::legacy_storage {
namespace {

namespace fs = std::filesystem;

// Not found, a folder, or an error code.
enum class Probe { NotFound, Directory };
// stat follows links, so a link to a folder counts as a folder. Something other than a folder at
// the path is an error, not a miss, and ends the search in locate_profile.
std::expected<Probe, std::string> probe(const fs::path& candidate) {
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Probe::NotFound;
    return std::unexpected(std::string("legacy_storage_unreadable_profile"));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("legacy_storage_invalid_profile"));
  return Probe::Directory;
}

void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// An exclusive lock on the profile's LOCK file for as long as it lives. An
// open-file-description lock conflicts with the record lock LevelDB takes, so
// a running previous launcher (or anything holding its database open) is seen.
class ProfileLock {
 public:
  static std::expected<ProfileLock, std::string> take(const fs::path& profile) {
    const auto path = profile / "LOCK";
    // A write lock needs a descriptor open for writing. Without O_CREAT a profile that has no LOCK
    // file fails here, and O_NOFOLLOW makes a linked LOCK fail as well.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(std::string("legacy_storage_profile_locked_or_unreadable"));
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 from offset 0 covers the whole file, however long it grows.
    lock.l_len = 0;
    // F_OFD_SETLK does not wait: a lock held elsewhere makes it fail at once.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      ::close(fd);
      return std::unexpected(std::string("legacy_storage_profile_locked_or_unreadable"));
    }
    return ProfileLock(fd);
  }
  // The source is left with -1, so the descriptor is closed once and the lock is not dropped when
  // the moved-from object dies.
  ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProfileLock& operator=(ProfileLock&&) = delete;
  ~ProfileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the description releases its lock
  }

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Compares without regard to case, so "Lock" is left out of the copy too.
bool is_lock_name(const std::string& name) {
  return name.size() == 4 && platform::paths::lower_case(name) == "lock";
}

}  // namespace

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Two base folders times three names. Without APPDATA both bases are the same folder, so each path
// appears twice; locate_profile removes such repeats.
std::vector<fs::path> profile_candidates(const Environment& environment) {
  const auto local = paths::local_app_data(environment);
  const auto appdata = environment.env("APPDATA");
  const fs::path roaming = appdata ? fs::path(*appdata) : local;
  std::vector<fs::path> out;
  for (const auto& base : {roaming, local}) {
    for (auto name : {"projectorvalinde", "Orvalinde Launcher", "ProjectOrvalinde"}) {
      out.push_back(base / name / "Local Storage" / "leveldb");
    }
  }
  return out;
}

// The first candidate wins outright when it exists, and the others are then not looked at.
// Otherwise exactly one distinct folder must be left among them, since nothing here could decide
// between two.
std::expected<std::optional<fs::path>, std::string> locate_profile(const Environment& environment) {
  const auto candidates = profile_candidates(environment);
  auto primary = probe(candidates.front());
  if (!primary) return std::unexpected(primary.error());
  if (*primary == Probe::Directory) return std::optional<fs::path>(candidates.front());
  std::vector<fs::path> found;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    auto p = probe(candidates[i]);
    if (!p) return std::unexpected(p.error());
    if (*p == Probe::NotFound) continue;
    std::error_code ec;
    // Resolved paths are compared, so one folder reached by two candidates counts once. With
    // APPDATA unset, a profile under "Orvalinde Launcher" is met at index 1 and again at index 4,
    // yet found holds one entry and the result is not ambiguous.
    auto canonical = fs::canonical(candidates[i], ec);
    if (ec) return std::unexpected(std::string("legacy_storage_unreadable_profile"));
    if (std::find(found.begin(), found.end(), canonical) == found.end()) found.push_back(std::move(canonical));
  }
  if (found.empty()) return std::optional<fs::path>();
  if (found.size() > 1) return std::unexpected(std::string("legacy_storage_ambiguous_profile"));
  return std::optional<fs::path>(found.front());
}

std::expected<fs::path, std::string> take_snapshot(const fs::path& profile, const fs::path& config_dir) {
  // Held until the function returns, so the files cannot change under the copy through a program
  // that respects the lock.
  auto lock = ProfileLock::take(profile);
  if (!lock) return std::unexpected(lock.error());
  // A read cut short by the end of the process leaves its copy, with the old
  // sign-in token in it; it goes before a new one is made.
  std::error_code ec;
  // A configuration folder that does not exist yet sets ec and ends the loop at once; that is no
  // failure, hence the clear before the folder is created.
  for (fs::directory_iterator it(config_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kSnapshotPrefix)) remove_quietly(it->path());
  }
  const auto snapshot = config_dir / (std::string(kSnapshotPrefix) + new_uuid());
  ec.clear();
  fs::create_directories(config_dir, ec);
  // mkdir sets the owner-only mode at creation, so the folder is at no moment open to others, and
  // it fails if the name is already taken.
  if (ec || ::mkdir(snapshot.c_str(), 0700) != 0) {
    return std::unexpected(std::string("legacy_storage_snapshot_write_failed"));
  }
  // Every failure after this point goes through here, so a partial copy does not stay behind.
  auto fail = [&](std::string code) -> std::expected<fs::path, std::string> {
    remove_quietly(snapshot);
    return std::unexpected(std::move(code));
  };
  fs::directory_iterator it(profile, ec);
  if (ec) return fail("legacy_storage_snapshot_read_failed");
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("legacy_storage_snapshot_read_failed");
    // symlink_status looks at the entry itself, so links are seen as links and skipped instead of
    // having their targets copied.
    const auto status = it->symlink_status(ec);
    if (ec) return fail("legacy_storage_snapshot_read_failed");
    const auto name = it->path().filename().string();
    if (!fs::is_regular_file(status) || is_lock_name(name)) continue;
    fs::copy_file(it->path(), snapshot / name, ec);
    if (ec) return fail("legacy_storage_snapshot_copy_failed");
  }
  // An iterator whose increment fails becomes the end iterator, so the loop stops as if it were
  // done. Without this check a partial copy would pass for a whole one.
  if (ec) return fail("legacy_storage_snapshot_read_failed");
  return snapshot;
}

std::expected<std::optional<LegacyProfileValues>, std::string> read_legacy_profile(const Environment& environment) {
  auto profile = locate_profile(environment);
  if (!profile) return std::unexpected(profile.error());
  if (!*profile) return std::optional<LegacyProfileValues>();
  auto snapshot = take_snapshot(**profile, paths::config_dir(environment));
  if (!snapshot) return std::unexpected(snapshot.error());
  auto values = read_web_storage(*snapshot);
  // Removed before the result is examined, so a copy that could not be read goes as well.
  remove_quietly(*snapshot);
  if (!values) return std::unexpected(values.error());
  return std::optional<LegacyProfileValues>(std::move(*values));
}

}  // namespace launcher::legacy_storage
