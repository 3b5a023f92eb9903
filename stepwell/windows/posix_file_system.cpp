#include "stepwell/windows/posix_file_system.hpp"

#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace stepwell::windows {
namespace {

constexpr const char* kSecurityAttribute = "user.stepwell.security";

// One owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One component below a verified directory, never through a link.
int open_beneath(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  return static_cast<int>(fd);
}

std::optional<std::vector<std::string>> read_names(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// The name on disk for a Windows component: the exact name when present,
// else the one name that matches ignoring case; none when absent/ambiguous.
std::optional<std::string> match_name(int dirfd, const std::string& component) {
  struct stat st;
  if (::fstatat(dirfd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return component;
  auto names = read_names(dirfd);
  if (!names) return std::nullopt;
  std::optional<std::string> found;
  for (auto& n : *names) {
    if (!equal_ignore_case(n, component)) continue;
    if (found) return std::nullopt;
    found = n;
  }
  return found;
}

bool valid_component(std::string_view c) {
  return !c.empty() && c.find('\0') == std::string_view::npos && c.find('/') == std::string_view::npos;
}

// Writes every byte; the errno of a failed write, else 0.
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A torn crash: half the buffer reaches the file, then the process ends
// without a flush, as a power cut in the middle of the write would.
[[noreturn]] void end_torn(int fd, std::string_view bytes) {
  (void)write_all(fd, bytes.substr(0, bytes.size() / 2));
  CrashPoint::end();
}

}  // namespace

// The verified parent directory of a path and the last component.
struct PosixFileSystem::Leaf {
  Fd dir;
  std::string name;                  // as the caller wrote it
  std::optional<std::string> found;  // the name on disk when it exists
  bool root = false;                 // the path is a drive root
  bool link_on_way = false;          // an ancestor is a link (not crossed)
};

PosixFileSystem::PosixFileSystem(PosixFileSystemOptions options) : options_(std::move(options)) {}

void PosixFileSystem::notify(std::string_view op, std::string_view path) const {
  if (options_.before_call) options_.before_call(op, path);
}

bool PosixFileSystem::changing(std::string_view op, std::string_view path, bool writes_buffer) {
  notify(op, path);
  return options_.crash && options_.crash->step(writes_buffer);
}

bool PosixFileSystem::is_protected(std::string_view path) const {
  if (options_.elevated) return false;
  auto target = parse_drive_path(path);
  if (!target) return false;
  for (const auto& p : options_.drives.protected_paths) {
    auto prot = parse_drive_path(p);
    if (!prot || !equal_ascii_ignore_case(prot->drive, target->drive)) continue;
    if (prot->components.size() > target->components.size()) continue;
    bool below = true;
    for (std::size_t i = 0; i < prot->components.size() && below; ++i)
      below = equal_ignore_case(prot->components[i], target->components[i]);
    if (below) return true;
  }
  return false;
}

Win<PosixFileSystem::Leaf> PosixFileSystem::open_parent(std::string_view path, bool follow) {
  auto parsed = parse_drive_path(path);
  if (!parsed) return win_error(kBadPathname);
  auto root = options_.drives.root_of(parsed->drive);
  if (!root) return win_error(kPathNotFound);
  Leaf leaf;
  leaf.dir = Fd(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!leaf.dir.valid()) return win_error(kPathNotFound);
  if (parsed->components.empty()) {
    leaf.root = true;
    return leaf;
  }
  const auto& comps = parsed->components;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    if (!valid_component(comps[i])) return win_error(kInvalidName);
    auto name = match_name(leaf.dir.get(), comps[i]);
    if (!name) return win_error(kPathNotFound);
    Fd next;
    if (follow) {
      next = Fd(::openat(leaf.dir.get(), name->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid()) return win_error(kPathNotFound);
    } else {
      next = Fd(open_beneath(leaf.dir.get(), *name, O_PATH | O_NOFOLLOW));
      if (!next.valid()) return win_error(errno == ENOENT ? kPathNotFound : from_errno(errno));
      struct stat st;
      if (::fstat(next.get(), &st) != 0) return win_error(from_errno(errno));
      if (S_ISLNK(st.st_mode)) {
        leaf.link_on_way = true;
        return leaf;
      }
      if (!S_ISDIR(st.st_mode)) return win_error(kPathNotFound);
    }
    leaf.dir = std::move(next);
  }
  if (!valid_component(comps.back())) return win_error(kInvalidName);
  leaf.name = comps.back();
  leaf.found = match_name(leaf.dir.get(), leaf.name);
  return leaf;
}

Win<FileAttributes> PosixFileSystem::attributes(std::string_view path) {
  notify("attributes", path);
  auto leaf = open_parent(path, false);
  if (!leaf) return std::unexpected(leaf.error());
  if (leaf->link_on_way) return FileAttributes{.directory = false, .reparse_point = true, .read_only = false};
  if (leaf->root) return FileAttributes{.directory = true};
  if (!leaf->found) return win_error(kFileNotFound);
  struct stat st;
  if (::fstatat(leaf->dir.get(), leaf->found->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return win_error(errno == ENOENT ? kFileNotFound : from_errno(errno));
  FileAttributes a;
  a.reparse_point = S_ISLNK(st.st_mode);
  a.directory = S_ISDIR(st.st_mode);
  a.read_only = !a.reparse_point && (st.st_mode & S_IWUSR) == 0;
  return a;
}

Win<FollowedKind> PosixFileSystem::kind_following_links(std::string_view path) {
  notify("kind_following_links", path);
  auto leaf = open_parent(path, true);
  if (!leaf) {
    if (leaf.error().code == kFileNotFound || leaf.error().code == kPathNotFound) return FollowedKind::missing;
    return std::unexpected(leaf.error());
  }
  if (leaf->root) return FollowedKind::directory;
  if (!leaf->found) return FollowedKind::missing;
  struct stat st;
  if (::fstatat(leaf->dir.get(), leaf->found->c_str(), &st, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return FollowedKind::missing;
    return win_error(from_errno(errno));
  }
  return S_ISDIR(st.st_mode) ? FollowedKind::directory : FollowedKind::file;
}

namespace {

// The checks every change makes before it acts on the last component.
template <class L>
Win<void> check_change(const Win<L>& leaf, bool is_protected) {
  if (is_protected) return win_error(kAccessDenied);
  if (!leaf) return std::unexpected(leaf.error());
  if (leaf->link_on_way) return win_error(kCantResolveFilename);
  if (leaf->root) return win_error(kAccessDenied);
  return {};
}

}  // namespace

Win<void> PosixFileSystem::set_read_only(std::string_view path, bool read_only) {
  changing("set_read_only", path);
  auto leaf = open_parent(path, false);
  if (auto ok = check_change(leaf, is_protected(path)); !ok) return ok;
  if (!leaf->found) return win_error(kFileNotFound);
  Fd fd(open_beneath(leaf->dir.get(), *leaf->found, O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) return win_error(from_errno(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return win_error(from_errno(errno));
  mode_t mode = st.st_mode & 07777;
  mode = read_only ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  if (::fchmod(fd.get(), mode) != 0) return win_error(from_errno(errno));
  return {};
}

Win<void> PosixFileSystem::delete_file(std::string_view path) {
  changing("delete_file", path);
  auto leaf = open_parent(path, false);
  if (auto ok = check_change(leaf, is_protected(path)); !ok) return ok;
  if (!leaf->found) return win_error(kFileNotFound);
  struct stat st;
  if (::fstatat(leaf->dir.get(), leaf->found->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return win_error(errno == ENOENT ? kFileNotFound : from_errno(errno));
  if (S_ISDIR(st.st_mode)) return win_error(kAccessDenied);
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return win_error(kAccessDenied);
  if (::unlinkat(leaf->dir.get(), leaf->found->c_str(), 0) != 0) return win_error(from_errno(errno));
  return {};
}

Win<void> PosixFileSystem::remove_directory(std::string_view path) {
  changing("remove_directory", path);
  auto leaf = open_parent(path, false);
  if (auto ok = check_change(leaf, is_protected(path)); !ok) return ok;
  if (!leaf->found) return win_error(kFileNotFound);
  struct stat st;
  if (::fstatat(leaf->dir.get(), leaf->found->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return win_error(errno == ENOENT ? kFileNotFound : from_errno(errno));
  if (S_ISLNK(st.st_mode)) {
    // Removing a directory link removes the link, never its target.
    if (::unlinkat(leaf->dir.get(), leaf->found->c_str(), 0) != 0) return win_error(from_errno(errno));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return win_error(kDirectory);
  if (::unlinkat(leaf->dir.get(), leaf->found->c_str(), AT_REMOVEDIR) != 0) return win_error(from_errno(errno));
  return {};
}

Win<void> PosixFileSystem::create_directory(std::string_view path, std::string_view security) {
  changing("create_directory", path);
  auto leaf = open_parent(path, false);
  if (auto ok = check_change(leaf, is_protected(path)); !ok) {
    if (leaf && leaf->root) return win_error(kAlreadyExists);
    return ok;
  }
  if (leaf->found) return win_error(kAlreadyExists);
  if (::mkdirat(leaf->dir.get(), leaf->name.c_str(), 0755) != 0) return win_error(from_errno(errno));
  if (security.empty()) return {};
  Fd fd(open_beneath(leaf->dir.get(), leaf->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  int error = 0;
  if (!fd.valid()) {
    error = errno;
  } else if (::fsetxattr(fd.get(), kSecurityAttribute, security.data(), security.size(), 0) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(leaf->dir.get(), leaf->name.c_str(), AT_REMOVEDIR);  // leave nothing behind
    return win_error(from_errno(error));
  }
  return {};
}

Win<std::vector<std::string>> PosixFileSystem::list_directory(std::string_view path) {
  notify("list_directory", path);
  auto leaf = open_parent(path, false);
  if (!leaf) return std::unexpected(leaf.error());
  if (leaf->link_on_way) return win_error(kCantResolveFilename);
  Fd dir;
  if (leaf->root) {
    dir = std::move(leaf->dir);
  } else {
    if (!leaf->found) return win_error(kPathNotFound);
    dir = Fd(open_beneath(leaf->dir.get(), *leaf->found, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!dir.valid()) return win_error(errno == ENOTDIR || errno == ELOOP ? kDirectory : from_errno(errno));
  }
  auto names = read_names(dir.get());
  if (!names) return win_error(from_errno(errno));
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    return less_ignore_case(a, b);
  });
  return *names;
}

namespace {

// Opens an existing file below the verified parent for reading.
template <class L>
Win<Fd> open_existing_file(L& leaf) {
  if (!leaf) return std::unexpected(leaf.error());
  if (leaf->link_on_way) return win_error(kCantResolveFilename);
  if (leaf->root || !leaf->found) return win_error(leaf->root ? kAccessDenied : kFileNotFound);
  Fd fd(open_beneath(leaf->dir.get(), *leaf->found, O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) return win_error(errno == ELOOP ? kCantResolveFilename : from_errno(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return win_error(from_errno(errno));
  if (S_ISDIR(st.st_mode)) return win_error(kAccessDenied);
  return fd;
}

}  // namespace

Win<std::uint64_t> PosixFileSystem::file_size(std::string_view path) {
  notify("file_size", path);
  auto leaf = open_parent(path, false);
  auto fd = open_existing_file(leaf);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return win_error(from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::string, ReadError> PosixFileSystem::read_file(std::string_view path, std::size_t limit) {
  notify("read_file", path);
  auto leaf = open_parent(path, false);
  auto fd = open_existing_file(leaf);
  if (!fd) return std::unexpected(ReadError{false, fd.error()});
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{true, WinError{from_errno(errno)}});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Win<void> PosixFileSystem::write_file(std::string_view path, std::string_view bytes) {
  const bool torn = changing("write_file", path, true);
  auto result = [&]() -> Win<void> {
    auto leaf = open_parent(path, false);
    if (auto ok = check_change(leaf, is_protected(path)); !ok) return ok;
    std::string name = leaf->found.value_or(leaf->name);
    if (leaf->found) {
      struct stat st;
      if (::fstatat(leaf->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0))
          return win_error(kAccessDenied);
      }
    }
    Fd fd(open_beneath(leaf->dir.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return win_error(errno == ELOOP ? kCantResolveFilename : from_errno(errno));
    if (torn) end_torn(fd.get(), bytes);
    if (auto error = write_all(fd.get(), bytes); error != 0) return win_error(from_errno(error));
    return {};
  }();
  if (torn) CrashPoint::end();  // the call failed before it wrote anything
  return result;
}

std::expected<void, CreateError> PosixFileSystem::create_file_durably(std::string_view path, std::string_view bytes) {
  const bool torn = changing("create_file_durably", path, true);
  auto result = [&]() -> std::expected<void, CreateError> {
    auto leaf = open_parent(path, false);
    if (auto ok = check_change(leaf, is_protected(path)); !ok) return std::unexpected(CreateError{false, ok.error()});
    if (leaf->found) return std::unexpected(CreateError{false, WinError{kFileExists}});
    Fd fd(open_beneath(leaf->dir.get(), leaf->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    if (!fd.valid())
      return std::unexpected(CreateError{false, WinError{errno == EEXIST ? kFileExists : from_errno(errno)}});
    if (torn) end_torn(fd.get(), bytes);
    if (auto error = write_all(fd.get(), bytes); error != 0)
      return std::unexpected(CreateError{true, WinError{from_errno(error)}});
    if (::fsync(fd.get()) != 0) return std::unexpected(CreateError{true, WinError{from_errno(errno)}});
    return {};
  }();
  if (torn) CrashPoint::end();  // the call failed before it wrote anything
  return result;
}

Win<void> PosixFileSystem::replace_file(std::string_view source, std::string_view target) {
  changing("replace_file", source);
  auto from = open_parent(source, false);
  if (auto ok = check_change(from, is_protected(source)); !ok) return ok;
  if (!from->found) return win_error(kFileNotFound);
  auto to = open_parent(target, false);
  if (auto ok = check_change(to, is_protected(target)); !ok) return ok;
  struct stat st;
  if (::fstatat(from->dir.get(), from->found->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return win_error(from_errno(errno));
  if (!S_ISREG(st.st_mode)) return win_error(kAccessDenied);
  std::string target_name = to->found.value_or(to->name);
  if (to->found && ::fstatat(to->dir.get(), target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return win_error(kAccessDenied);
  if (::renameat(from->dir.get(), from->found->c_str(), to->dir.get(), target_name.c_str()) != 0)
    return win_error(from_errno(errno));
  // The rename lives in the directories' entries: flush both (the walk's
  // handles are path-only, so each directory is opened for the flush).
  for (int dir : {to->dir.get(), from->dir.get()}) {
    Fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid() || ::fsync(readable.get()) != 0) return win_error(from_errno(errno));
  }
  return {};
}

Win<std::string> PosixFileSystem::security_descriptor(std::string_view path) {
  notify("security_descriptor", path);
  auto leaf = open_parent(path, false);
  if (!leaf) return std::unexpected(leaf.error());
  if (leaf->link_on_way) return win_error(kCantResolveFilename);
  if (!leaf->found) return win_error(kFileNotFound);
  Fd fd(open_beneath(leaf->dir.get(), *leaf->found, O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) return win_error(from_errno(errno));
  char buf[4096];
  ssize_t n = ::fgetxattr(fd.get(), kSecurityAttribute, buf, sizeof buf);
  if (n < 0) {
    if (errno == ENODATA) return std::string();
    return win_error(from_errno(errno));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace stepwell::windows
