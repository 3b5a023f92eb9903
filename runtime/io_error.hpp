#pragma once
// IoError: an operating-system input/output failure as a value: a kind that
// callers branch on, the raw OS error code when there is one, and a message.

#include <cerrno>
#include <string>

namespace runtime {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  ResourceBusy,
  ConnectionReset,
  Unsupported,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int raw_os_error = 0;  // 0 when the error did not come from the OS
  std::string message;   // custom text; for OS errors the strerror text
  // The file or folder the failure concerns, when the caller names it: shown
  // after the text as ` at path "..."` (backslashes and quotes escaped), so
  // the OS code stays beside the path instead of being folded into a text.
  std::string path = {};

  static IoError from_errno(int err);
  static IoError custom(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }
  static IoError last_os_error() { return from_errno(errno); }
  // This error, naming `where`.
  IoError at_path(std::string where) const& {
    IoError out = *this;
    out.path = std::move(where);
    return out;
  }

  // "No such file or directory (os error 2)" for OS errors, else the message;
  // then the path, when there is one.
  std::string to_string() const;
  std::string debug_string() const;
};

std::string_view io_error_kind_name(IoErrorKind kind);

}  // namespace runtime
