/*
 * Turns the platform file's partial transfers into all-or-error ones: read_at and write_at loop,
 * each pass taking up what the last one left, until the span is empty or a call fails or moves
 * nothing. set_len passes straight through and is timed only when a threshold is set.
 */
#include "patcher/patch/executor/pipeline/file_io.hpp"

#include <algorithm>
#include <limits>

#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

// The largest transfer one system call is asked for (a 32-bit length).
constexpr std::size_t kMaxTransfer = 4294967295u;

// Saturates at 2^64-1 rather than wrapping: a wrapped offset would send the rest of a transfer
// back to the start of the file.
std::uint64_t advance(std::uint64_t offset, std::size_t n) {
  return offset > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                  : offset + n;
}

}  // namespace

ExecutorFile::ExecutorFile(std::unique_ptr<platform::File> file)
    : ExecutorFile(std::move(file), Options{settings::set_len_warn_ms(), &runtime::system_clock()}) {}

ExecutorFile::ExecutorFile(std::unique_ptr<platform::File> file, Options options)
    : file_(std::move(file)), options_(options) {}

std::expected<void, runtime::IoError> ExecutorFile::read_at(std::uint64_t offset, std::span<std::uint8_t> dest) {
  while (!dest.empty()) {
    auto n = file_->read_at(offset, dest.first(std::min(dest.size(), kMaxTransfer)));
    if (!n) return std::unexpected(std::move(n.error()));
    // With room left in `dest`, zero bytes would repeat the same call for ever. An empty `dest`
    // never gets here and succeeds without touching the file.
    if (*n == 0) return std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::UnexpectedEof, "read_at returned 0 bytes"));
    dest = dest.subspan(*n);
    offset = advance(offset, *n);
  }
  return {};
}

std::expected<void, runtime::IoError> ExecutorFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = file_->write_at(offset, data.first(std::min(data.size(), kMaxTransfer)));
    // Pieces written by earlier passes stay in the file; nothing is rolled back.
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::WriteZero, "write_at returned 0 bytes"));
    data = data.subspan(*n);
    offset = advance(offset, *n);
  }
  return {};
}

std::expected<void, runtime::IoError> ExecutorFile::set_len(std::uint64_t len) {
  if (!options_.set_len_warn_ms) return file_->set_len(len);
  const auto start = options_.clock->now();
  auto result = file_->set_len(len);
  const auto ms = runtime::elapsed_ms(start, options_.clock->now());
  // Time alone decides, so a slow failure is logged too, and the result goes back unchanged either
  // way.
  if (ms >= *options_.set_len_warn_ms) {
    runtime::log::warn(kFileIoTarget, "ExecutorFile::set_len slow",
                       {runtime::log::field("len", len), runtime::log::field("elapsed_ms", ms)});
  }
  return result;
}

}  // namespace patcher::patch::executor
