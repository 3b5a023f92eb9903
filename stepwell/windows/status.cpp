/*
 * Turns numeric Windows error codes into fixed English messages, and POSIX errno values into those
 * codes. The text helpers build on one another: the step form wraps the form with the number,
 * which wraps the bare system text. A failed POSIX call goes through from_errno first, and its
 * result can then be reported like a native code. Nothing here keeps state or reads the live
 * errno, so calls need no order.
 */
#include "stepwell/windows/status.hpp"

#include <cerrno>

namespace stepwell::windows {

std::string system_text(std::uint32_t code) {
  switch (code) {
    case kSuccess: return "The operation completed successfully.";
    case kFileNotFound: return "The system cannot find the file specified.";
    case kPathNotFound: return "The system cannot find the path specified.";
    case kAccessDenied: return "Access is denied.";
    case kInvalidHandle: return "The handle is invalid.";
    case kNoMoreFiles: return "There are no more files.";
    case kWriteProtect: return "The media is write protected.";
    case kGenFailure: return "A device attached to the system is not functioning.";
    case kSharingViolation: return "The process cannot access the file because it is being used by another process.";
    case kFileExists: return "The file exists.";
    case kInvalidParameter: return "The parameter is incorrect.";
    case kDiskFull: return "There is not enough space on the disk.";
    case kInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kDirNotEmpty: return "The directory is not empty.";
    case kBadPathname: return "The specified path is invalid.";
    case kAlreadyExists: return "Cannot create a file when that file already exists.";
    case kFilenameTooLong: return "The filename or extension is too long.";
    case kMoreData: return "More data is available.";
    case kNoMoreItems: return "No more data is available.";
    case kDirectory: return "The directory name is invalid.";
    case kElevationRequired: return "The requested operation requires elevation.";
    case kBadKey: return "The configuration registry key is invalid.";
    case kCantOpen: return "The configuration registry key could not be opened.";
    case kCantRead: return "The configuration registry key could not be read.";
    case kCantWrite: return "The configuration registry key could not be written.";
    case kRegistryIoFailed:
      return "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
             "write out, or flush, one of the files that contain the system's image of the registry.";
    case kKeyDeleted: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case kIoDevice: return "The request could not be performed because of an I/O device error.";
    case kInvalidSid: return "The security ID structure is invalid.";
    case kCantResolveFilename: return "The name of the file cannot be resolved by the system.";
    // A code outside the table still gets a text, and os_error appends the number, so 9999 stays
    // identifiable as "Unknown error. (os error 9999)".
    default: return "Unknown error.";
  }
}

std::string os_error(std::uint32_t code) { return system_text(code) + " (os error " + std::to_string(code) + ")"; }

// For step "open" and code 5 this gives "open: Access is denied. (os error 5)".
std::string step_error(std::string_view step, std::uint32_t code) { return std::string(step) + ": " + os_error(code); }

// The mapping is many to one, so the errno can't be recovered from the result. Call it after a
// failure: 0 has no case of its own and would come back as kGenFailure, not kSuccess.
std::uint32_t from_errno(int error) {
  switch (error) {
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kAccessDenied;
    // Answers 183 (kAlreadyExists), not 80 (kFileExists); callers that test for an existing target
    // must compare with the former.
    case EEXIST: return kAlreadyExists;
    case ENOTEMPTY: return kDirNotEmpty;
    // A link loop and a cross-device operation share one code, so a caller can't tell them apart
    // afterwards.
    case ELOOP:
    case EXDEV: return kCantResolveFilename;
    case ENOSPC: return kDiskFull;
    case EIO: return kIoDevice;
    case EBUSY:
    case ETXTBSY: return kSharingViolation;
    case ENAMETOOLONG: return kFilenameTooLong;
    case EROFS: return kWriteProtect;
    case EINVAL: return kInvalidParameter;
    case EBADF: return kInvalidHandle;
    case ESRCH: return kInvalidParameter;
    // Errno values without a case, ENOMEM for instance, end as the general failure 31.
    default: return kGenFailure;
  }
}

}  // namespace stepwell::windows
