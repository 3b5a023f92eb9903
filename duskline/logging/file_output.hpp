#pragma once
// FileOutput: appends entries to one file, opened for appending and created
// when missing (never truncated). Entries are buffered until flush().
// Owns its descriptor; used by one thread at a time.

#include <filesystem>
#include <memory>
#include <string>

#include "duskline/logging/line_writer.hpp"
#include "runtime/error.hpp"

namespace duskline::logging {

class FileOutput final : public LineOutput {
 public:
  // Error context "opening log file <path>".
  static runtime::Result<std::unique_ptr<FileOutput>> open(const std::filesystem::path& path);
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  void write(std::string_view entry) override;
  void flush() override;

 private:
  explicit FileOutput(int fd) : fd_(fd) {}
  int fd_;
  std::string pending_;
};

}  // namespace duskline::logging
