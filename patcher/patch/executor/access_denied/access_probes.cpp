/*
 * Answers the access-denied diagnostics from the platform layer. Each probe makes its own query
 * and turns a failure into a status text carrying the OS error number, so one failed probe leaves
 * the others usable. Results are built fresh per call; the file system reference is the one thing
 * the probes share.
 */
#include "patcher/patch/executor/access_denied/access_probes.hpp"

#include <fmt/format.h>

#include "platform/file_holders/file_holders.hpp"

namespace patcher::patch::executor {
namespace {

class PlatformProbes final : public AccessProbes {
 public:
  explicit PlatformProbes(platform::FileSystem& fs) : fs_(fs) {}

  PathStateProbe path_state(const std::filesystem::path& path) override {
    // An empty path, such as the parent of a bare file name, is looked up as the current
    // directory.
    auto status = fs_.symlink_status(path.empty() ? std::filesystem::path(".") : path);
    if (!status) {
      if (status.error().kind == runtime::IoErrorKind::NotFound) return {"missing", {}, {}, {}};
      // An error number of 0 means the system gave none, so the code stays empty rather than
      // reporting 0.
      std::optional<int> code;
      if (status.error().raw_os_error != 0) code = status.error().raw_os_error;
      return {"metadata_error", {}, {}, code};
    }
    std::uint32_t attributes = 0;
    if (status->read_only()) attributes |= kAttrReadonly;
    // Hidden follows the dot-file convention: ".cache" gets the bit, while "." and ".." are
    // directory references and do not.
    const auto name = path.filename().string();
    if (!name.empty() && name.front() == '.' && name != "." && name != "..") attributes |= kAttrHidden;
    std::string state = "file";
    if (status->kind == platform::EntryKind::Symlink) {
      attributes |= kAttrReparse;
      state = "symlink";
    } else if (status->kind == platform::EntryKind::Directory) {
      attributes |= kAttrDirectory;
      state = "directory";
    }
    return {state, status->read_only(), attributes, {}};
  }

  DeleteAccessProbe delete_access(const std::filesystem::path& path, bool delete_child) override {
    // Deleting an entry changes its directory, so that case asks about modifying the directory,
    // not about writing to a file.
    auto granted = delete_child ? fs_.may_modify_directory(path) : fs_.may_write(path);
    if (!granted) return {fmt::format("access_check_failed:{}", granted.error().raw_os_error), {}, {}};
    return {"ok", *granted, {}};
  }

  LockerProbe lockers(const std::filesystem::path& path) override {
    auto holders = platform::processes_holding_file(path);
    if (!holders) return {fmt::format("list_failed:{}", holders.error().raw_os_error), 0, {}};
    LockerProbe out{"ok", 0, {}};
    for (const auto& h : *holders) out.lockers.push_back({h.name, "", h.pid, 0, 0, false});
    return out;
  }

 private:
  platform::FileSystem& fs_;
};

}  // namespace

std::unique_ptr<AccessProbes> platform_access_probes(platform::FileSystem& fs) {
  return std::make_unique<PlatformProbes>(fs);
}

}  // namespace patcher::patch::executor
