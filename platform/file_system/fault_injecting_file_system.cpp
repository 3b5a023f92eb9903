/*
 * Wraps a FileSystem so that chosen operations fail or transfer fewer bytes than asked. Each
 * wrapped call first asks Shared::take() for a fault matching its operation and path; an error is
 * returned in place of the real call, and otherwise the call goes on to the base. Opened files and
 * listings are wrapped as well and hold the same Shared, so a fault added later also reaches those
 * already open. The mutex in Shared guards the fault list and the fired count.
 */
#include "platform/file_system/fault_injecting_file_system.hpp"

#include <algorithm>

namespace platform {
namespace {

using Shared = FaultInjectingFileSystem::Shared;

std::unexpected<IoError> fail(int err) { return std::unexpected(IoError::from_errno(err)); }

// A File that consults the shared faults before its base. len() is passed straight through and
// cannot be made to fail.
class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, std::string path, std::shared_ptr<Shared> shared)
      : base_(std::move(base)), path_(std::move(path)), shared_(std::move(shared)) {}

  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> dest) override {
    if (auto f = shared_->take(FaultOp::Read, path_)) {
      if (f->error) return fail(*f->error);
      // Shortens the request, so the base does a real but partial read: a limit of 10 on a 64-byte
      // span reads at most 10 bytes.
      if (f->max_bytes) dest = dest.first(std::min(dest.size(), *f->max_bytes));
    }
    return base_->read_at(offset, dest);
  }
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> src) override {
    if (auto f = shared_->take(FaultOp::Write, path_)) {
      if (f->error) return fail(*f->error);
      if (f->max_bytes) {
        // A limit of 0 reports that nothing was written, without calling the base at all.
        if (*f->max_bytes == 0) return std::size_t{0};
        src = src.first(std::min(src.size(), *f->max_bytes));
      }
    }
    return base_->write_at(offset, src);
  }
  IoResult<void> set_len(std::uint64_t len) override {
    if (auto f = shared_->take(FaultOp::SetLen, path_); f && f->error) return fail(*f->error);
    return base_->set_len(len);
  }
  IoResult<std::uint64_t> len() override { return base_->len(); }
  IoResult<void> sync() override {
    if (auto f = shared_->take(FaultOp::Sync, path_); f && f->error) return fail(*f->error);
    return base_->sync();
  }
  std::size_t read_in_memory_at(std::uint64_t offset, std::span<std::uint8_t> dest) override {
    // Reporting no bytes in memory keeps this path from getting round a read fault. The fault is
    // only looked at, not used up, so it is still there for read_at() to take.
    if (shared_->pending(FaultOp::Read, path_)) return 0;
    return base_->read_in_memory_at(offset, dest);
  }
  IoResult<void> reserve(std::uint64_t offset, std::uint64_t len) override {
    if (auto f = shared_->take(FaultOp::Reserve, path_); f && f->error) return fail(*f->error);
    return base_->reserve(offset, len);
  }
  IoResult<bool> try_lock_exclusive() override {
    if (auto f = shared_->take(FaultOp::Lock, path_); f && f->error) return fail(*f->error);
    return base_->try_lock_exclusive();
  }
  IoResult<EntryStatus> status() override {
    if (auto f = shared_->take(FaultOp::Status, path_); f && f->error) return fail(*f->error);
    return base_->status();
  }

 private:
  std::unique_ptr<File> base_;
  // The path given to open(). Renaming the file later does not change which faults match it.
  const std::string path_;
  std::shared_ptr<Shared> shared_;
};

// Lets a listing that opened normally fail part-way: the fault is checked before each entry,
// against the directory's path and not the entry's name.
class FaultListing final : public DirectoryListing {
 public:
  FaultListing(std::unique_ptr<DirectoryListing> base, std::string path, std::shared_ptr<Shared> shared)
      : base_(std::move(base)), path_(std::move(path)), shared_(std::move(shared)) {}
  std::expected<std::optional<ListedEntry>, IoError> next() override {
    if (auto f = shared_->take(FaultOp::ListEntry, path_); f && f->error) return fail(*f->error);
    return base_->next();
  }

 private:
  std::unique_ptr<DirectoryListing> base_;
  const std::string path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// Returns the first fault, in the order added, whose operation is the same and whose path_contains
// occurs anywhere in the path; an empty path_contains matches every path. One call takes at most
// one fault.
std::optional<Fault> Shared::take(FaultOp op, const std::string& path) {
  std::lock_guard lock(mutex);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->op != op || path.find(it->path_contains) == std::string::npos) continue;
    // Copied first, because the erase below destroys the element. The copy holds the count from
    // before it is lowered.
    Fault f = *it;
    // With times at 2, the first match lowers it to 1 and the second to 0, which removes the
    // fault. A count that is not above 0 is never lowered, so that fault stays until clear().
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    ++fired;
    return f;
  }
  return std::nullopt;
}

// Uses the same match as take(), but neither lowers times nor adds to fired.
bool Shared::pending(FaultOp op, const std::string& path) {
  std::lock_guard lock(mutex);
  return std::ranges::any_of(
      faults, [&](const Fault& f) { return f.op == op && path.find(f.path_contains) != std::string::npos; });
}

// Only a reference to base is kept, so base must outlive this object. Shared is reference-counted,
// so files and listings can go on using it after this object is gone.
FaultInjectingFileSystem::FaultInjectingFileSystem(FileSystem& base)
    : base_(base), shared_(std::make_shared<Shared>()) {}

void FaultInjectingFileSystem::add(Fault fault) {
  std::lock_guard lock(shared_->mutex);
  // A count of 0 is dropped here, since take() would treat it as one that never runs out.
  if (fault.times != 0) shared_->faults.push_back(std::move(fault));
}

// Also stops the faults for files and listings already open. The fired count is kept.
void FaultInjectingFileSystem::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->faults.clear();
}

std::size_t FaultInjectingFileSystem::fired() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->fired;
}

IoResult<std::unique_ptr<File>> FaultInjectingFileSystem::open(const std::filesystem::path& path, OpenMode mode) {
  // Only the error matters here. A matching fault without one is still used up and counted as
  // fired, and the open goes ahead; the other path operations below work the same way.
  if (auto f = shared_->take(FaultOp::Open, path.string()); f && f->error) return fail(*f->error);
  auto file = base_.open(path, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<FaultFile>(std::move(*file), path.string(), shared_);
}

IoResult<EntryStatus> FaultInjectingFileSystem::symlink_status(const std::filesystem::path& path) {
  // Shares FaultOp::Status with FaultFile::status(), so one fault can be used up by either.
  if (auto f = shared_->take(FaultOp::Status, path.string()); f && f->error) return fail(*f->error);
  return base_.symlink_status(path);
}

IoResult<void> FaultInjectingFileSystem::remove_file(const std::filesystem::path& path) {
  if (auto f = shared_->take(FaultOp::RemoveFile, path.string()); f && f->error) return fail(*f->error);
  return base_.remove_file(path);
}

IoResult<void> FaultInjectingFileSystem::remove_directory(const std::filesystem::path& path) {
  if (auto f = shared_->take(FaultOp::RemoveDirectory, path.string()); f && f->error) return fail(*f->error);
  return base_.remove_directory(path);
}

IoResult<bool> FaultInjectingFileSystem::may_modify_directory(const std::filesystem::path& directory) {
  if (auto f = shared_->take(FaultOp::MayModify, directory.string()); f && f->error) return fail(*f->error);
  return base_.may_modify_directory(directory);
}

IoResult<bool> FaultInjectingFileSystem::may_write(const std::filesystem::path& path) {
  // The same operation as may_modify_directory(); only the path tells the two apart.
  if (auto f = shared_->take(FaultOp::MayModify, path.string()); f && f->error) return fail(*f->error);
  return base_.may_write(path);
}

IoResult<void> FaultInjectingFileSystem::create_directory(const std::filesystem::path& path) {
  if (auto f = shared_->take(FaultOp::CreateDirectory, path.string()); f && f->error) return fail(*f->error);
  return base_.create_directory(path);
}

IoResult<void> FaultInjectingFileSystem::create_symlink(const std::string& target, const std::filesystem::path& path) {
  if (auto f = shared_->take(FaultOp::CreateSymlink, path.string()); f && f->error) return fail(*f->error);
  return base_.create_symlink(target, path);
}

IoResult<std::string> FaultInjectingFileSystem::read_link(const std::filesystem::path& path) {
  if (auto f = shared_->take(FaultOp::ReadLink, path.string()); f && f->error) return fail(*f->error);
  return base_.read_link(path);
}

IoResult<void> FaultInjectingFileSystem::set_mode(const std::filesystem::path& path, std::uint32_t mode) {
  if (auto f = shared_->take(FaultOp::SetMode, path.string()); f && f->error) return fail(*f->error);
  return base_.set_mode(path, mode);
}

IoResult<void> FaultInjectingFileSystem::set_modified_time(const std::filesystem::path& path, std::int64_t modified_ns) {
  if (auto f = shared_->take(FaultOp::SetTime, path.string()); f && f->error) return fail(*f->error);
  return base_.set_modified_time(path, modified_ns);
}

IoResult<std::unique_ptr<DirectoryListing>> FaultInjectingFileSystem::list_directory(const std::filesystem::path& directory) {
  // Affects opening the listing only; failures between entries come from FaultOp::ListEntry
  // through the wrapper returned below.
  if (auto f = shared_->take(FaultOp::List, directory.string()); f && f->error) return fail(*f->error);
  auto listing = base_.list_directory(directory);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::make_unique<FaultListing>(std::move(*listing), directory.string(), shared_);
}

IoResult<std::unique_ptr<DirectoryListing>> FaultInjectingFileSystem::list_names(const std::filesystem::path& directory) {
  // FaultOp::List covers both kinds of listing, so a fault meant for one can be taken by the other
  // on the same directory.
  if (auto f = shared_->take(FaultOp::List, directory.string()); f && f->error) return fail(*f->error);
  auto listing = base_.list_names(directory);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::make_unique<FaultListing>(std::move(*listing), directory.string(), shared_);
}

IoResult<void> FaultInjectingFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                                bool replace) {
  // Matched against the source path only; a fault that names the destination does not fire.
  if (auto f = shared_->take(FaultOp::Rename, from.string()); f && f->error) return fail(*f->error);
  return base_.rename(from, to, replace);
}

}  // namespace platform
