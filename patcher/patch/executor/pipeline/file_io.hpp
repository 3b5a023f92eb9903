#pragma once
// ExecutorFile: the open target file of a file plan. Every transfer names its
// offset (no current position), so tasks may read and write different ranges
// of one file at once. Calls block the calling thread; the pipeline runs
// them where blocking is allowed (a blocking-pool thread).
//
// Owns its platform file; shared by the tasks of one file plan through a
// std::shared_ptr. The clock must outlive the file.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "runtime/clock.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/io_error.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kFileIoTarget = "patcher::patch::executor::pipeline::file_io";

class ExecutorFile {
 public:
  struct Options {
    // Warn "ExecutorFile::set_len slow" when setting the length takes at
    // least this long (the patcher_SET_LEN_WARN_MS setting by default).
    std::optional<std::uint64_t> set_len_warn_ms;
    const runtime::Clock* clock = &runtime::system_clock();
  };

  // With the process's settings.
  explicit ExecutorFile(std::unique_ptr<platform::File> file);
  ExecutorFile(std::unique_ptr<platform::File> file, Options options);
  ExecutorFile(const ExecutorFile&) = delete;
  ExecutorFile& operator=(const ExecutorFile&) = delete;

  // Fills all of `dest`; the end of the file first fails (UnexpectedEof)
  // "read_at returned 0 bytes", bytes read before it stay in `dest`.
  std::expected<void, runtime::IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> dest);
  // Writes all of `data`; a write that moves nothing fails (WriteZero)
  // "write_at returned 0 bytes".
  std::expected<void, runtime::IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Cuts or extends (zero-filled) the file to exactly `len` bytes.
  std::expected<void, runtime::IoError> set_len(std::uint64_t len);

 private:
  std::unique_ptr<platform::File> file_;
  Options options_;
};

}  // namespace patcher::patch::executor
