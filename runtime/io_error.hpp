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

  static IoError from_errno(int err);
  static IoError custom(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }
  static IoError last_os_error() { return from_errno(errno); }

  // "No such file or directory (os error 2)" for OS errors, else the message.
  std::string to_string() const;
  std::string debug_string() const;
};

std::string_view io_error_kind_name(IoErrorKind kind);

}  // namespace runtime
