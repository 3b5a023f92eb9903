#pragma once
// The error records of PatcherError that belong to no one component (the
// HTTP client's failure, the access-denied diagnostics), and the component
// errors PatcherError carries, each declared beside its component.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patcher/patch/chunk_cache/chunk_cache_error.hpp"
#include "patcher/patch/database/database_error.hpp"
#include "patcher/patch/download/download_failure.hpp"
#include "patcher/patch/operations/updater_error.hpp"
#include "patcher/patch/repairer/repairer_error.hpp"
#include "patcher/patch/verifier/verifier_error.hpp"
#include "runtime/io_error.hpp"

namespace patcher::patch {

using runtime::IoError;

// A failure of the HTTP client library.
struct HttpClientError {
  std::string message;
  std::string to_string() const { return message; }
  std::string debug_string() const;
};

// Access-denied diagnostics.
enum class WindowsFileAccessOperation : std::uint8_t { OpenTargetFile, DeleteFile, DeleteDirectory, RepairDeletePath };
std::string_view windows_file_access_operation_name(WindowsFileAccessOperation op);       // "OpenTargetFile"
std::string_view windows_file_access_operation_snake_case(WindowsFileAccessOperation op);  // "open_target_file"

struct WindowsLockingProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::string> app_name;
  std::optional<std::string> service_name;
};

struct WindowsFileAccessErrorInfo {
  WindowsFileAccessOperation operation = WindowsFileAccessOperation::OpenTargetFile;
  std::filesystem::path path;
  std::filesystem::path directory;
  std::int32_t raw_os_error = 0;
  std::vector<WindowsLockingProcessInfo> locking_processes;

  std::string debug_string() const;
};

}  // namespace patcher::patch
