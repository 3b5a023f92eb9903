/*
 * Turns errno values into IoError values and renders them as text. The number is mapped to a kind
 * once, on creation, and kept beside it, so callers can branch on the kind while both renderings
 * still show the code. A raw code of 0 selects the custom form in each rendering.
 */
#include "runtime/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace runtime {

namespace {

// InvalidData, WriteZero and UnexpectedEof have no errno here, so they come only from code that
// names the kind itself. An unlisted number becomes Other, and its code still tells it apart.
IoErrorKind kind_of(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case EBUSY:
    case ETXTBSY: return IoErrorKind::ResourceBusy;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ENOTSUP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The message member copies the text, so nothing points into buf after the return.
  return IoError{kind_of(err), err, text};
}

std::string IoError::to_string() const {
  std::string out = raw_os_error != 0 ? fmt::format("{} (os error {})", message, raw_os_error) : message;
  if (!path.empty()) {
    out += " at path \"";
    // Escaping keeps the closing quote unambiguous: a"b is shown as a\"b.
    for (const char c : path) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumeration. With no default label above, compilers can
  // warn when a new kind lacks a name.
  return "Other";
}

// Code 2 gives Os { code: 2, kind: NotFound, message: "..." }. The path is not part of this form;
// only to_string() shows it.
std::string IoError::debug_string() const {
  if (raw_os_error != 0)
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", raw_os_error, io_error_kind_name(kind), message);
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", io_error_kind_name(kind), message);
}

}  // namespace runtime
