#pragma once
// FileLayer: the log sink that formats each event as one file line (on the
// logging thread, into a per-thread buffer) and hands it to the writer
// without waiting. Shares the writer with the LogWriterGuard.

#include <memory>

#include "duskline/logging/line_writer.hpp"
#include "runtime/log.hpp"

namespace duskline::logging {

class FileLayer final : public runtime::log::Sink {
 public:
  explicit FileLayer(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  FileLayer(const FileLayer&) = delete;
  FileLayer& operator=(const FileLayer&) = delete;
  void write(const runtime::log::Event& event) override;

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

}  // namespace duskline::logging
