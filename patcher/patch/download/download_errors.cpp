/*
 * Translates a download engine error into the patcher's error type by testing the variant's
 * alternatives one after another and returning at the first match. Cancellation, HTTP failures,
 * verification, decompression and I/O keep their own kinds, while bad ranges, bad requests and
 * multipart problems collapse into invalid data that differs only in its message. A context
 * wrapper is translated by recursion, so nested contexts keep their order around the innermost
 * error.
 */
#include "patcher/patch/download/download_errors.hpp"

#include <fmt/format.h>

namespace patcher::patch {

PatcherError map_download_error(const patcher_download::DownloadError& error) {
  using patcher_download::DownloadError;
  namespace failure = download_failure;
  const auto& v = error.value();
  if (std::holds_alternative<DownloadError::Cancelled>(v)) return PatcherError::cancelled();
  if (const auto* e = std::get_if<DownloadError::InvalidRange>(&v))
    return PatcherError::invalid_data(fmt::format("invalid range {}-{}", e->start, e->end));
  if (const auto* e = std::get_if<DownloadError::InvalidRequest>(&v)) return PatcherError::invalid_data(e->message);
  if (const auto* e = std::get_if<DownloadError::Multipart>(&v)) return PatcherError::invalid_data(e->message);
  if (const auto* e = std::get_if<DownloadError::ContentRangeMismatch>(&v)) return PatcherError::invalid_data(e->message);
  if (const auto* e = std::get_if<DownloadError::SegmentOutOfBounds>(&v)) return PatcherError::invalid_data(e->message);
  if (const auto* e = std::get_if<DownloadError::HttpRequest>(&v))
    return PatcherError::Download{{failure::HttpRequest{e->message}}};
  if (const auto* e = std::get_if<DownloadError::HttpStatus>(&v))
    return PatcherError::Download{{failure::HttpStatus{e->status, e->url}}};
  if (const auto* e = std::get_if<DownloadError::HttpBodyRead>(&v))
    return PatcherError::Download{{failure::HttpBodyRead{e->message}}};
  if (const auto* e = std::get_if<DownloadError::Verification>(&v)) return PatcherError::ChunkVerification{e->message};
  if (const auto* e = std::get_if<DownloadError::Decompression>(&v)) return PatcherError::Decompression{e->message};
  if (const auto* e = std::get_if<DownloadError::Io>(&v)) return PatcherError::io(e->error);
  // Reached only when no test above matched. std::get throws std::bad_variant_access for an
  // alternative without a branch, so a new error kind needs its own test before this line.
  const auto& ctx = std::get<DownloadError::WithContext>(v);
  return PatcherError::with_context(ctx.context, map_download_error(*ctx.source));
}

}  // namespace patcher::patch
