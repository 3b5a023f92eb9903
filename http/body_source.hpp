#pragma once
// BodySource: a response body as a pull stream of byte chunks. next() waits
// at most `wait` for the next item, so the reader can watch for stalls.

#include <chrono>

#include "http/bytes.hpp"
#include "runtime/io_error.hpp"

namespace http_client {

// A failure reading the response body as the client reports it: the
// self-describing report text. Carried beside I/O errors so a reader can
// tell it apart from its own I/O failures.
struct BodyStreamError {
  runtime::IoError io;
  bool is_body_read_report = false;
  bool cancelled = false;  // the reader's token fired while it waited
};

struct BodyItem {
  enum class Kind { Data, End, Pending, Error };
  Kind kind = Kind::End;
  Buffer data;
  BodyStreamError error;
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual BodyItem next(std::chrono::milliseconds wait) = 0;
};

}  // namespace http_client
