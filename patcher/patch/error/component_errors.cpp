/*
 * Builds the text forms of the HTTP client failure and of the access-denied diagnostics. Two
 * switch functions map an operation to a fixed name, one in the enumerator's spelling and one in
 * snake case. The debug form of the access-denied record uses the first and nests the list of
 * locking processes inside its own braces.
 */
#include "patcher/patch/error/component_errors.hpp"

#include <fmt/format.h>

#include "patcher/patch/error/debug_format.hpp"

namespace patcher::patch {

using debug_format::quote;

std::string HttpClientError::debug_string() const { return fmt::format("HttpClientError({})", quote(message)); }

std::string_view windows_file_access_operation_name(WindowsFileAccessOperation op) {
  switch (op) {
    case WindowsFileAccessOperation::OpenTargetFile: return "OpenTargetFile";
    case WindowsFileAccessOperation::DeleteFile: return "DeleteFile";
    case WindowsFileAccessOperation::DeleteDirectory: return "DeleteDirectory";
    case WindowsFileAccessOperation::RepairDeletePath: return "RepairDeletePath";
  }
  // Reached just for a value outside the enumerators, such as one cast from an integer. With no
  // default label above, compilers can still warn when a new enumerator lacks a case.
  return "OpenTargetFile";
}

std::string_view windows_file_access_operation_snake_case(WindowsFileAccessOperation op) {
  switch (op) {
    case WindowsFileAccessOperation::OpenTargetFile: return "open_target_file";
    case WindowsFileAccessOperation::DeleteFile: return "delete_file";
    case WindowsFileAccessOperation::DeleteDirectory: return "delete_directory";
    case WindowsFileAccessOperation::RepairDeletePath: return "repair_delete_path";
  }
  return "open_target_file";
}

// No locking processes gives [], and the comma goes in front of entries after the first. The
// doubled braces are how fmt writes a literal brace.
std::string WindowsFileAccessErrorInfo::debug_string() const {
  std::string procs = "[";
  for (std::size_t i = 0; i < locking_processes.size(); ++i) {
    const auto& p = locking_processes[i];
    if (i) procs += ", ";
    procs += fmt::format("WindowsLockingProcessInfo {{ pid: {}, app_name: {}, service_name: {} }}", p.pid,
                         debug_format::optional_text(p.app_name), debug_format::optional_text(p.service_name));
  }
  procs += "]";
  return fmt::format(
      "WindowsFileAccessErrorInfo {{ operation: {}, path: {}, directory: {}, raw_os_error: {}, locking_processes: {} }}",
      windows_file_access_operation_name(operation), debug_format::quote_path(path), debug_format::quote_path(directory), raw_os_error, procs);
}

}  // namespace patcher::patch
