#include "duskline/logging/file_layer.hpp"

#include "duskline/logging/line_format.hpp"

namespace duskline::logging {
namespace {

// The line buffer of the calling thread; once the thread's storage is torn
// down (a destructor logging at thread or process end), a local one is used.
constinit thread_local bool tls_buffer_gone = false;
struct LineBuffer {
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { tls_buffer_gone = true; }
  std::string text;
};
thread_local LineBuffer tls_buffer;

}  // namespace

void FileLayer::write(const runtime::log::Event& event) {
  if (tls_buffer_gone) {
    std::string line;
    append_line(line, event);
    writer_->try_push(line);
    return;
  }
  auto& buffer = tls_buffer.text;
  buffer.clear();
  append_line(buffer, event);
  writer_->try_push(buffer);
}

}  // namespace duskline::logging
