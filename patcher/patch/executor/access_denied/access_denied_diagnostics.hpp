#pragma once
// collect_access_denied_diagnostics: when opening or deleting a path fails
// because access was refused or another process holds the file, gathers
// what can be learnt about the path (its state and its parent's, the delete
// rights, the processes holding it), logs it as one warning and returns the
// WindowsFileAccess error carrying it. Every other failure comes back as
// the plain Io error, without diagnostics. Never fails itself.
//
// The codes that get diagnostics: EACCES and EPERM (access refused), EBUSY
// and ETXTBSY (the file is in use).

#include <filesystem>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/executor/access_denied/access_probes.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kAccessDeniedTarget = "patcher::patch::windows_access_denied_diagnostics";

bool is_access_denied_error(const runtime::IoError& error);

PatcherError collect_access_denied_diagnostics(WindowsFileAccessOperation operation,
                                               const std::filesystem::path& path, runtime::IoError error,
                                               AccessProbes& probes);
// With the platform probes over the real file system.
PatcherError collect_access_denied_diagnostics(WindowsFileAccessOperation operation,
                                               const std::filesystem::path& path, runtime::IoError error);

// "0x00000021 (readonly)" and the like; "n/a" when absent.
std::string attribute_text(std::optional<std::uint32_t> attributes);
// "pid=..,app=..,service=..,type=..,status=..,restartable=.." of the first 8, joined with "; ".
std::string lockers_text(const std::vector<LockerRecord>& lockers);

}  // namespace patcher::patch::executor
