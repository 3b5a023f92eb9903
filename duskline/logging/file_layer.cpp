#include "duskline/logging/file_layer.hpp"

#include "duskline/logging/line_format.hpp"

namespace duskline::logging {

void FileLayer::write(const runtime::log::Event& event) {
  thread_local std::string buffer;
  buffer.clear();
  append_line(buffer, event);
  writer_->try_push(buffer);
}

}  // namespace duskline::logging
