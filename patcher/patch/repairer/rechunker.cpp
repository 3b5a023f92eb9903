/*
 * Cuts one file under the install root into chunks and returns a row for each. ChunkFile resolves
 * the path, opens the file with retries, sets up the chunker from the request and pulls chunks
 * from a stream until it ends. The stream reads through BufferedReadSource, which keeps one window
 * of the file in memory so that nearby reads can skip the disk. The tokens of both context and
 * request are checked before each open and after each item from the stream.
 */
#include "patcher/patch/repairer/rechunker.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher/patch/repairer/install_path.hpp"
#include "patcher/patch/verifier/scan_records.hpp"
#include "runtime/log.hpp"
#include "runtime/sync/notifier.hpp"

namespace patcher::patch::repairer {
namespace {

constexpr std::string_view kTarget = "patcher::patch::rechunker";
constexpr std::size_t kMinWindow = 4194304;

using patcher_chunker::PatchChunkerError;

std::unexpected<PatchChunkerError> io_failure(runtime::IoError error) {
  return std::unexpected(PatchChunkerError::io(std::move(error)));
}

// One positioned read; end of file gives 0 bytes.
std::expected<std::size_t, runtime::IoError> pread_some(platform::File& file, std::uint8_t* out, std::size_t n,
                                                        std::uint64_t offset) {
  // Limits one request to 4294967295 bytes. The callers loop, so a capped read is just a short one
  // to them.
  const std::size_t cap = std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max());
  for (;;) {
    auto got = file.read_at(offset, std::span(out, cap));
    // Only an interrupted read is repeated here; a short count goes back to the caller, which asks
    // for the remainder.
    if (got || got.error().raw_os_error != EINTR) return got;
  }
}

// Waits for `delay` or the token, whichever comes first; true when cancelled.
bool wait_cancellable(const runtime::CancellationToken& token, RetryDuration delay) {
  // The token is asked once more in case it was cancelled just as the sleep ended.
  return !runtime::sync::sleep_unless_cancelled(token, std::chrono::duration_cast<std::chrono::nanoseconds>(delay)) ||
         token.is_cancelled();
}

bool cancelled(const RechunkContext& context, const RechunkRequest& request) {
  return context.token.is_cancelled() || request.token.is_cancelled();
}

std::uint32_t simd_level_for(std::uint8_t chunking_version) {
  // Versions below 4 use the scalar level whatever the CPU offers.
  return chunking_version >= 4 ? patcher_chunker::highest_simd_level() : patcher_chunker::kSimdScalar;
}

}  // namespace

std::size_t rechunk_window_size(std::uint32_t max_chunk_size) {
  // The window can hold a chunk of the largest size: a maximum of 1048576 gives 4194304, and a
  // maximum of 8388608 gives 8388608.
  return std::max<std::size_t>(max_chunk_size, kMinWindow);
}

std::uint64_t BufferedReadSource::file_reads() const {
  // The count includes reads that fail or hit end of file, but not the EINTR repeats inside
  // pread_some.
  std::lock_guard lock(mutex_);
  return file_reads_;
}

// Serves what it can from the window, then either refills the window or, when the rest is larger
// than the buffer, reads straight into the caller's memory. With a window over bytes 0 to 99, a
// request for 50 bytes at 80 copies 20, refills from offset 100 and copies the other 30. The mutex
// is held throughout because callers share the window.
std::expected<void, PatchChunkerError> BufferedReadSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  std::lock_guard lock(mutex_);
  std::uint64_t o = offset;
  auto rest = out;
  if (window_len_ != 0) {
    // Saturates, so a window near the top of the range does not wrap to a small end and miss its
    // own bytes.
    const std::uint64_t end =
        window_start_ > std::numeric_limits<std::uint64_t>::max() - window_len_ ? std::numeric_limits<std::uint64_t>::max()
                                                                                : window_start_ + window_len_;
    if (window_start_ <= o && o < end) {
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(end - o, rest.size()));
      std::copy_n(buffer_.data() + (o - window_start_), k, rest.data());
      if (k == rest.size()) return {};
      rest = rest.subspan(k);
      o = o > std::numeric_limits<std::uint64_t>::max() - k ? std::numeric_limits<std::uint64_t>::max() : o + k;
    }
  }
  if (buffer_.size() >= rest.size()) {
    std::size_t filled = 0;
    // One read request of the window's size; a short answer from the OS is
    // topped up so that "fewer bytes" means the end of the file.
    while (filled < buffer_.size()) {
      ++file_reads_;
      auto got = pread_some(file_, buffer_.data() + filled, buffer_.size() - filled, o + filled);
      if (!got) return io_failure(std::move(got.error()));
      if (*got == 0) break;
      filled += *got;
    }
    // A short window is fine near the end of the file as long as it covers the request: with 1000
    // bytes left, a request for 600 succeeds and one for 1200 fails.
    if (filled < rest.size()) {
      // The buffer no longer holds the bytes of the old window, so the window is marked empty.
      window_len_ = 0;
      return io_failure(runtime::IoError::custom(runtime::IoErrorKind::UnexpectedEof, "Buffered read source short read"));
    }
    window_start_ = o;
    // The valid length, which near the end of the file is less than the buffer's size.
    window_len_ = filled;
    std::copy_n(buffer_.data(), rest.size(), rest.data());
    return {};
  }
  // This path leaves the buffer alone, so the window keeps describing the bytes it holds.
  std::size_t filled = 0;
  while (filled < rest.size()) {
    ++file_reads_;
    auto got = pread_some(file_, rest.data() + filled, rest.size() - filled, o + filled);
    if (!got) return io_failure(std::move(got.error()));
    if (*got == 0) {
      return io_failure(runtime::IoError::custom(runtime::IoErrorKind::UnexpectedEof, "Read exact at hit EOF"));
    }
    filled += *got;
  }
  return {};
}

PatcherError patcher_error_from_chunker(const PatchChunkerError& error) {
  if (const auto* io = error.get_if<PatchChunkerError::Io>()) return PatcherError::io(io->error);
  if (const auto* data = error.get_if<PatchChunkerError::InvalidData>()) return PatcherError::invalid_data(data->message);
  if (const auto* state = error.get_if<PatchChunkerError::InvalidState>()) {
    return PatcherError::invalid_state(state->message);
  }
  // The three tests above leave WithContext as the expected kind, and a further error kind would
  // need its own branch before this line. The recursion keeps every context layer in its order
  // around the converted inner error.
  const auto& layer = *error.get_if<PatchChunkerError::WithContext>();
  return PatcherError::with_context(layer.context, patcher_error_from_chunker(*layer.inner));
}

PatcherResult<std::vector<database::ChunkRow>> PatchRechunker::ChunkFile(const RechunkContext& context,
                                                                        const RechunkRequest& request) {
  auto full_path = install_path(context.install_root, request.path);
  if (!full_path) return std::unexpected(std::move(full_path.error()));

  // Retries cover the opening only; a later failure ends the job at once.
  RetryDelays delays(context.retry);
  std::unique_ptr<platform::File> file;
  for (;;) {
    if (cancelled(context, request)) return std::unexpected(PatcherError::cancelled());
    auto opened = context.file_system->open(*full_path, platform::OpenMode::Read);
    if (opened) {
      file = std::move(*opened);
      break;
    }
    auto failure = PatcherError::with_context("Error opening file", PatcherError::io(std::move(opened.error())));
    auto delay = delays.next();
    if (!delay) return std::unexpected(std::move(failure));
    // Called before each wait but not after the final failure. Both the pointer and the callable
    // may be unset.
    if (context.job_interface && *context.job_interface) (*context.job_interface)();
    // The wait listens to the request's token only; the context's token is noticed at the top of
    // the loop, once the delay is over.
    if (wait_cancellable(request.token, *delay)) return std::unexpected(PatcherError::cancelled());
  }
  auto length = file->len();
  if (!length) {
    return std::unexpected(PatcherError::with_context("Error getting file size", PatcherError::io(std::move(length.error()))));
  }
  // Taken once and used as the end of the chunked range. Bytes appended later are not covered, and
  // a file that shrinks makes a read past its new end fail with UnexpectedEof.
  const auto size = *length;
  const std::int64_t id = verifier::stored_path_id(request.path);
  if (context.event_emitter) {
    context.event_emitter->emit(events::event::RechunkFileStarted{request.path, static_cast<std::uint64_t>(id), size});
  }

  // RechunkFileStarted has been sent by now, so a listener can see a start with no completion,
  // here as well as on a later error or cancellation. The check must precede the settings below,
  // which use the version as the hash kind too.
  if (request.chunking_version < 1 || request.chunking_version > 4) {
    return std::unexpected(
        PatcherError::invalid_data(fmt::format("Invalid chunking version {}", request.chunking_version)));
  }
  runtime::log::debug(kTarget, fmt::format("Starting chunking of {}-byte file {} with ID {:016X}", size, request.path,
                                           static_cast<std::uint64_t>(id)));

  patcher_chunker::PatchChunkerContext chunker_context;
  chunker_context.lane_len = 0;
  chunker_context.scan_alignment = 32;
  chunker_context.min_chunk_len = request.min_chunk_size;
  chunker_context.avg_chunk_len = request.chunk_size;
  chunker_context.max_chunk_len = request.max_chunk_size;
  chunker_context.chunking_version = request.chunking_version;
  chunker_context.simd_level = simd_level_for(request.chunking_version);
  chunker_context.hash_kind = request.chunking_version;

  const auto window = rechunk_window_size(request.max_chunk_size);
  // File, source and stream are declared in this order so that they are destroyed in reverse, each
  // before the one it reads from.
  BufferedReadSource source(*file, window);
  const patcher_chunker::PatchChunkerReadSettings settings{window, window};
  auto stream = patcher_chunker::PatchChunker::ChunkFileRange(settings, chunker_context, source, request.file_type, 0, size);

  std::vector<database::ChunkRow> rows;
  for (;;) {
    // The result has two layers: an empty optional is the end of the stream, and the value inside
    // holds a chunk or an error.
    auto item = stream.next();
    if (!item) break;
    // Stands after the end test, so a cancellation that comes after the last chunk does not throw
    // away a complete list. It also takes precedence over a chunker error.
    if (cancelled(context, request)) return std::unexpected(PatcherError::cancelled());
    if (!*item) return std::unexpected(patcher_error_from_chunker(item->error()));
    const auto& chunk = **item;
    if (context.event_emitter) {
      context.event_emitter->emit(events::event::ChunkFound{static_cast<std::uint64_t>(chunk.id),
                                                            static_cast<std::uint64_t>(id), chunk.offset,
                                                            static_cast<std::uint32_t>(chunk.length)});
    }
    runtime::log::debug(kTarget, fmt::format("Found {}-byte chunk {:016X} at offset {} of file {:016X}", chunk.length,
                                             static_cast<std::uint64_t>(chunk.id), chunk.offset,
                                             static_cast<std::uint64_t>(id)));
    // Rows store ids as signed values. The unsigned casts in events and logs keep the same bits,
    // so an id of -1 is printed as FFFFFFFFFFFFFFFF.
    rows.push_back(database::ChunkRow{id, static_cast<std::int64_t>(chunk.offset), chunk.id,
                                      static_cast<std::int64_t>(chunk.length)});
  }
  runtime::log::debug(kTarget, fmt::format("Found {} chunks in {}-byte file {} with ID {:016X}", rows.size(), size,
                                           request.path, static_cast<std::uint64_t>(id)));
  if (context.event_emitter) {
    context.event_emitter->emit(events::event::RechunkFileCompleted{
        request.path, static_cast<std::uint64_t>(id), size, static_cast<std::uint32_t>(rows.size())});
  }
  return rows;
}

}  // namespace patcher::patch::repairer
