#pragma once
// Windows error codes as the helper's platform layer reports them, with the
// system's fixed English texts. Every layer call answers one of these codes
// instead of setting a thread's last error.

#include <cstdint>
#include <expected>
#include <string>

namespace stepwell::windows {

enum : std::uint32_t {
  kSuccess = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kNoMoreFiles = 18,
  kWriteProtect = 19,
  kGenFailure = 31,
  kSharingViolation = 32,
  kFileExists = 80,
  kInvalidParameter = 87,
  kDiskFull = 112,
  kInsufficientBuffer = 122,
  kInvalidName = 123,
  kDirNotEmpty = 145,
  kBadPathname = 161,
  kAlreadyExists = 183,
  kFilenameTooLong = 206,
  kMoreData = 234,
  kNoMoreItems = 259,
  kDirectory = 267,
  kElevationRequired = 740,
  kBadKey = 1010,
  kCantOpen = 1011,
  kCantRead = 1012,
  kCantWrite = 1013,
  kRegistryIoFailed = 1016,
  kKeyDeleted = 1018,
  kIoDevice = 1117,
  kInvalidSid = 1337,
  kCantResolveFilename = 1921,
};

// A failed layer call: the Windows error code it answered.
struct WinError {
  std::uint32_t code = kGenFailure;
};

template <class T>
using Win = std::expected<T, WinError>;

inline std::unexpected<WinError> win_error(std::uint32_t code) { return std::unexpected(WinError{code}); }

// The system's message for a code (without a trailing line break).
std::string system_text(std::uint32_t code);

// "<system text> (os error <code>)".
std::string os_error(std::uint32_t code);

// "<step>: <system text> (os error <code>)", the failure form of a step.
std::string step_error(std::string_view step, std::uint32_t code);

// The code a POSIX errno stands for when a Windows call would have failed.
std::uint32_t from_errno(int error);

}  // namespace stepwell::windows
