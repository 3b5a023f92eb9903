#pragma once
// BodySource: a response body as a pull stream of byte chunks. next() waits
// at most `wait` for the next item, so the reader can watch for stalls.

#include <chrono>

#include "patcher-download/error/download_error.hpp"
#include "patcher-download/io/bytes.hpp"

namespace patcher_download {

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

}  // namespace patcher_download
