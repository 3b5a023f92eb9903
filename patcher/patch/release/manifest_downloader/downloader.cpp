/*
 * Turns a release manifest URL and an optional cache path into a decoded manifest reader. Download
 * and load_manifest try the cache file first and go on to fetch when it is absent, unusable or for
 * another release, while DownloadManifest goes straight to fetch. fetch repeats fetch_once while
 * the transfer itself fails, then decodes the bytes, checks the manifest id and only then replaces
 * the cache file. Cached and downloaded bytes both pass through Decode, which runs the work on the
 * shared pool. Failures come back as PatcherError values, and cancellation is kept apart from
 * other errors so that it stops the work instead of starting a fallback or a retry.
 */
#include "patcher/patch/release/manifest_downloader/downloader.hpp"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <new>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "patcher-download/engine/download_engine.hpp"
#include "patcher/patch/download/download_errors.hpp"
#include "patcher/patch/events/download_progress_events.hpp"
#include "patcher/patch/manifest/cpu_task.hpp"
#include "patcher/patch/manifest/header.hpp"
#include "runtime/log.hpp"

namespace patcher::patch {
namespace {

namespace fs = std::filesystem;
namespace lg = runtime::log;
using Clock = std::chrono::steady_clock;

// Keeps only the text: the result has kind Other, so a caller can't branch on the original cause.
PatcherError io_error(std::string message) {
  return PatcherError::io(runtime::IoError::custom(runtime::IoErrorKind::Other, std::move(message)));
}

double secs_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sleeps `delay`, waking early on cancellation; false when cancelled.
bool wait_for(std::chrono::duration<double> delay, const runtime::CancellationToken& token) {
  // The deadline is fixed once, so oversleeping in single slices doesn't add up over a long wait.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  while (Clock::now() < end) {
    if (token.is_cancelled()) return false;
    // Slices of at most 10 ms bound how late a cancellation is noticed. The last slice is cut to
    // the time left; if the deadline passes between the two clock reads the value is negative and
    // the sleep returns at once.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), end - Clock::now()));
  }
  // Checked again so that a cancellation during the last slice, or with a zero delay that skips
  // the loop, is still reported.
  return !token.is_cancelled();
}

// An unset path and an empty one both mean that no cache is used.
bool has_path(const std::optional<fs::path>& path) { return path && !path->empty(); }

// Whether a cached manifest is there to read: an entry whose metadata can be
// read, and for a link one whose target opens (a dangling link is no cache).
bool cache_present(platform::FileSystem& files, const fs::path& path) {
  auto status = files.symlink_status(path);
  if (!status) return false;
  // Other kinds, directories included, count as present here; read_cached_manifest refuses what
  // isn't a regular file.
  if (status->kind != platform::EntryKind::Symlink) return true;
  // The opened file is dropped at once, as this is only a probe. read_cached_manifest opens the
  // path again and must cope with it having vanished in between.
  return files.open(path, platform::OpenMode::ReadFollowingLink).has_value();
}

}  // namespace

PatcherResult<void> replace_file_atomically(platform::FileSystem& files, const fs::path& path,
                                           const std::vector<std::uint8_t>& bytes) {
  // A bare file name has an empty parent, and then there is no directory to create.
  if (path.has_parent_path()) {
    if (auto made = platform::create_directories(files, path.parent_path()); !made) {
      return std::unexpected(
          PatcherError::with_context("Error creating manifest directory", PatcherError::io(std::move(made.error()))));
    }
  }
  if (auto written = platform::replace_file(files, path, bytes); !written) {
    return std::unexpected(
        PatcherError::with_context("Error writing manifest to disk", PatcherError::io(std::move(written.error()))));
  }
  return {};
}

// The pool is held by reference and must outlive this object. The token given here serves Download
// and load_cached_manifest; the other calls use the token their caller passes.
PatchManifestDownloader::PatchManifestDownloader(ManifestDownloaderSettings settings,
                                                 std::shared_ptr<const patcher_download::HttpRangeClient> client,
                                                 std::shared_ptr<const events::EventEmitter> emitter,
                                                 runtime::BlockingPool& pool, runtime::CancellationToken token)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      emitter_(std::move(emitter)),
      pool_(pool),
      token_(std::move(token)) {}

// Runs load_manifest under the token from construction. The id is logged as 16 hex digits, so 255
// appears as 00000000000000FF.
PatcherResult<PatchManifestReader> PatchManifestDownloader::Download(const std::string& url, std::uint64_t release_id,
                                                                     const std::optional<fs::path>& cache_path) {
  lg::Span span(lg::Level::Info, manifest_downloader::kTarget, "PatchManifestDownloader::Download",
                {lg::field("category", "cpu"), lg::field("release_id", fmt::format("{:016X}", release_id))});
  return load_manifest(url, token_, release_id, cache_path);
}

PatcherResult<PatchManifestReader> PatchManifestDownloader::load_manifest(const std::string& url,
                                                                          const runtime::CancellationToken& token,
                                                                          std::uint64_t release_id,
                                                                          const std::optional<fs::path>& cache_path) {
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  if (has_path(cache_path) && cache_present(*settings_.file_system, *cache_path)) {
    lg::info(manifest_downloader::kTarget, release_id != 0 ? fmt::format("Loading manifest {} for release ID {:016X}", cache_path->string(),
                                                    release_id)
                                      : fmt::format("Loading manifest {}", cache_path->string()));
    // Three outcomes are told apart: a reader ends the call, Rejected falls through to the
    // download without a second warning because the read has already logged it, and an error is
    // either a cancellation or a reason to download.
    auto cached = read_cached_manifest(*cache_path, token, release_id);
    if (cached) {
      if (auto* reader = std::get_if<PatchManifestReader>(&*cached)) return std::move(*reader);
    } else if (cached.error().is<PatcherError::Cancelled>()) {
      return std::unexpected(std::move(cached.error()));
    } else {
      // A damaged or unreadable cache isn't fatal. The download that follows replaces the file
      // once its own bytes have been decoded and accepted.
      lg::warn(manifest_downloader::kTarget, "Couldn't load release manifest", {lg::field("error", cached.error().to_string())});
    }
  }
  return fetch(url, token, release_id, cache_path);
}

// Skips reading the cache but still writes to it, which makes this the way to force a fresh copy.
PatcherResult<PatchManifestReader> PatchManifestDownloader::DownloadManifest(const std::string& url,
                                                                             const runtime::CancellationToken& token,
                                                                             std::uint64_t release_id,
                                                                             const std::optional<fs::path>& cache_path) {
  lg::Span span(lg::Level::Info, manifest_downloader::kTarget, "PatchManifestDownloader::DownloadManifest",
                {lg::field("category", "cpu"), lg::field("release_id", fmt::format("{:016X}", release_id))});
  return fetch(url, token, release_id, cache_path);
}

PatcherResult<PatchManifestReader> PatchManifestDownloader::Decode(ManifestBytes bytes,
                                                                   const runtime::CancellationToken& token) {
  lg::Span span(lg::Level::Info, manifest_downloader::kTarget, "PatchManifestDownloader::Decode");
  // The size limit goes along with the bytes because the checks made while reading cover only the
  // stored or announced length, not what the body unpacks to.
  return ManifestCpuTask::RunSync(pool_, ManifestDecodeInput{std::move(bytes), settings_.public_key, settings_.size_limit},
                                  token);
}

// Opens, measures, reads and decodes the cache file. A nonzero release_filter that differs from
// the id in the header gives the value Rejected, not an error, so callers can tell a stale file
// from a broken one.
PatcherResult<PatchManifestDownloader::CacheRead> PatchManifestDownloader::read_cached_manifest(
    const fs::path& path, const runtime::CancellationToken& token, std::uint64_t release_filter) {
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  // A cached manifest may be a link to the file elsewhere: it is followed.
  std::unique_ptr<platform::File> in;
  double delay = settings_.initial_retry_delay_secs;
  // Any open failure is retried, whatever its cause. With the defaults there are four opens with
  // waits of 0.5, 1 and 2 seconds between them; a further wait would be held to 3 instead of 4. A
  // negative retry_count is treated as 0 and gives a single attempt.
  for (int retries = std::max(settings_.retry_count, 0);; --retries) {
    auto opened = settings_.file_system->open(path, platform::OpenMode::ReadFollowingLink);
    if (opened) {
      in = std::move(*opened);
      break;
    }
    if (retries == 0) {
      return std::unexpected(PatcherError::with_context("Error opening file", PatcherError::io(opened.error())));
    }
    if (!wait_for(std::chrono::duration<double>(delay), token)) return std::unexpected(PatcherError::cancelled());
    delay = std::min(delay * 2, settings_.max_retry_delay_secs);
  }
  // Asks the open handle, not the path, so kind and size belong to the file that will be read even
  // if the path is replaced meanwhile. Anything but a regular file is refused, since the size is
  // used below as the exact number of bytes to read.
  auto length_of = [&]() -> std::expected<std::uint64_t, runtime::IoError> {
    auto status = in->status();
    if (!status) return std::unexpected(std::move(status.error()));
    if (status->kind == platform::EntryKind::Directory) return std::unexpected(runtime::IoError::from_errno(EISDIR));
    if (status->kind != platform::EntryKind::File) return std::unexpected(runtime::IoError::from_errno(ENOTSUP));
    return status->size;
  };
  const auto sized = length_of();
  if (!sized) return std::unexpected(io_error(sized.error().message));
  const std::uint64_t length = *sized;
  // Must come before the buffer is sized, so that an oversized file costs no memory. A length
  // equal to the limit passes, and a limit of 0 turns the check off.
  if (settings_.size_limit != 0 && length > settings_.size_limit) {
    return std::unexpected(PatcherError::invalid_data(fmt::format("Manifest file too large at {} bytes", length)));
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  try {
    // The buffer gets its full length now because read_range writes into existing elements and
    // never grows it.
    bytes->resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::unexpected(io_error("out of memory reading the cached manifest"));
  }
  // Fills [from, to) of the buffer; false on a failure or an early end.
  auto read_range = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      // A read may deliver less than asked, so the loop moves `from` forward by what arrived. An
      // interrupted read is repeated, and zero bytes before `to` means the file is shorter than
      // its recorded size.
      auto n = in->read_at(from, std::span(*bytes).subspan(from, to - from));
      if (!n) {
        if (n.error().raw_os_error == EINTR) continue;
        return false;
      }
      if (*n == 0) return false;
      from += *n;
    }
    return true;
  };
  // With a filter the header is read and compared first, so a file of another release is turned
  // down without reading or decoding its body.
  if (release_filter != 0) {
    // Guards the header read: the buffer is exactly `length` bytes, and a shorter one can't hold
    // the range up to kHeaderSize.
    if (length < manifest_reader::header::kHeaderSize) return std::unexpected(io_error("early eof"));
    if (!read_range(0, manifest_reader::header::kHeaderSize)) return std::unexpected(io_error("early eof"));
    // The full file length is passed although only the header bytes have been filled in so far.
    auto header = manifest_reader::header::parse(bytes->data(), manifest_reader::header::kHeaderSize, length,
                                                 settings_.size_limit);
    if (!header) return std::unexpected(std::move(header.error()));
    if (header->manifest_id != release_filter) {
      lg::warn(manifest_downloader::kTarget, "Cached manifest header belongs to a different release",
               {lg::field("cached_release_id", fmt::format("{:016X}", header->manifest_id))});
      return CacheRead{Rejected{}};
    }
    // Continues where the header read stopped, so no byte is read twice. If the file is nothing
    // but a header, the range is empty and the read succeeds.
    if (!read_range(manifest_reader::header::kHeaderSize, bytes->size())) return std::unexpected(io_error("early eof"));
  } else if (!read_range(0, bytes->size())) {
    return std::unexpected(io_error("early eof"));
  }
  // The reads above don't look at the token, so this is the point where a cancellation during them
  // takes effect, before the decode is started.
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  auto reader = Decode(std::move(bytes), token);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return CacheRead{std::move(*reader)};
}

PatcherResult<PatchManifestReader> PatchManifestDownloader::load_cached_manifest(const fs::path& path) {
  lg::Span span(lg::Level::Info, manifest_downloader::kTarget, "load_cached_manifest", {lg::field("release_id", "0000000000000000")});
  // Filter 0 skips the header comparison, the only source of Rejected, so the invalid_state return
  // at the end merely completes the handling of the variant. There is no fallback to a download
  // here.
  auto read = read_cached_manifest(path, token_, 0);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto* reader = std::get_if<PatchManifestReader>(&*read)) return std::move(*reader);
  return std::unexpected(PatcherError::invalid_state("unfiltered manifest read rejected a release"));
}

PatcherResult<PatchManifestReader> PatchManifestDownloader::fetch(const std::string& url,
                                                                  const runtime::CancellationToken& token,
                                                                  std::uint64_t release_id,
                                                                  const std::optional<fs::path>& cache_path) {
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  // Called once per fetch, before the retry loop, so repeated transfers of one manifest count as a
  // single manifest request for the collector.
  if (telemetry_) telemetry_->begin_manifest_request(url);
  lg::info(manifest_downloader::kTarget, has_path(cache_path) ? fmt::format("Downloading manifest to {}", cache_path->string())
                                         : std::string("Downloading manifest"));
  // An empty URL makes load_manifest work from the cache alone: the error appears only when the
  // cache gave no reader.
  if (url.empty()) return std::unexpected(PatcherError::invalid_state("No file downloader provided"));
  { lg::Span marker(lg::Level::Info, manifest_downloader::kTarget, "Submit manifest download", {lg::field("category", "cpu")}); }
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  std::mt19937_64 rng(std::random_device{}());
  // `n` is the number of failures so far. With transport_max_retries at 3 up to four requests are
  // made, and the final error says the transfer failed 4 times.
  for (std::uint32_t n = 0;; ++n) {
    bool transport = false;
    auto fetched = fetch_once(url, token, transport);
    if (fetched) {
      bytes = std::move(*fetched);
      break;
    }
    // Cancellation, a bad status, a missing length or an oversized answer all leave `transport`
    // false and end the loop at once, since only a broken transfer is worth repeating.
    if (!transport) return std::unexpected(std::move(fetched.error()));
    if (n >= settings_.transport_max_retries) {
      return std::unexpected(PatcherError::with_context(
          fmt::format("Error downloading manifest: the transfer failed {} times", n + 1), std::move(fetched.error())));
    }
    // The upper bound doubles with each failure: 1000, 2000, then 4000 ms with the defaults, and n
    // = 5 would give 32000, cut to 30000. Working in double keeps the power from overflowing an
    // integer for large n.
    const double bound_ms =
        std::min<double>(static_cast<double>(settings_.transport_retry_max_interval.count()),
                         static_cast<double>(settings_.transport_retry_min_interval.count()) * std::pow(2.0, n));
    // The actual wait is a random share of the bound, which keeps clients that failed together
    // from returning together. A bound of 2000 ms and a draw of 0.25 give 0.5 seconds.
    const double wait_secs = bound_ms * std::uniform_real_distribution<double>(0, 1)(rng) / 1000.0;
    lg::warn(manifest_downloader::kTarget,
             fmt::format("Retry attempt #{}. Sleeping {:.3f}s before the next attempt", n + 1, wait_secs),
             {lg::field("error", fetched.error().to_string())});
    if (!wait_for(std::chrono::duration<double>(wait_secs), token)) return std::unexpected(PatcherError::cancelled());
  }
  { lg::Span marker(lg::Level::Info, manifest_downloader::kTarget, "Complete manifest download", {lg::field("category", "cpu")}); }

  // This reference is kept past Decode because the same undecoded bytes are written to the cache
  // below.
  ManifestBytes shared = bytes;
  auto reader = Decode(shared, token);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // Runs before the cache is written, so a manifest with the wrong id leaves the existing cache
  // file untouched. A release_id of 0 accepts any id.
  if (release_id != 0 && reader->manifest_id() != release_id) {
    return std::unexpected(PatcherError::invalid_data(
        fmt::format("Downloaded release manifest has an unexpected ID of {:016X}", reader->manifest_id())));
  }
  if (release_id != 0) {
    lg::info(manifest_downloader::kTarget, fmt::format("Loading manifest {} for release ID {:016X}",
                                  cache_path ? cache_path->string() : std::string(), release_id));
  } else if (cache_path) {
    lg::info(manifest_downloader::kTarget, fmt::format("Loading manifest {}", cache_path->string()));
  }
  // Only bytes that decoded and matched the id get here. A failed write fails the whole call even
  // though the reader is ready, so success with a cache path means the file was stored.
  if (has_path(cache_path)) {
    if (auto stored = replace_file_atomically(*settings_.file_system, *cache_path, *shared); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  return reader;
}


// Makes one request and collects its whole body in memory. The result is complete only if its size
// equals the announced Content-Length; `transport` is meaningful to the caller only when an error
// is returned.
PatcherResult<std::shared_ptr<std::vector<std::uint8_t>>> PatchManifestDownloader::fetch_once(
    const std::string& url, const runtime::CancellationToken& token, bool& transport) {
  transport = false;
  const auto start = Clock::now();
  // Every attempt takes its own id, retries included. The counter starts at 1, which is why
  // requests_made subtracts 1.
  const std::uint64_t request_id = next_request_id_.fetch_add(1);
  // Log lines and the HTTP status error carry this form of the URL; the request and the progress
  // events use the original.
  const std::string log_url = patcher_download::HttpRangeClient::log_url(url);
  lg::info(manifest_downloader::kTarget, "Starting manifest HTTP request", {lg::field("request_id", request_id), lg::field("url", log_url)});

  patcher_download::HttpRangeRequest request;
  request.request_id = request_id;
  request.url = url;
  patcher_download::SendOptions options;
  options.token = token;
  auto sent = client_->send_range_request(std::move(request), options);
  if (!sent) {
    // Handled before the mapping below so that a cancellation comes back as such, with no warning
    // logged.
    if (sent.error().kind == patcher_download::SendFailure::Kind::Cancelled) {
      return std::unexpected(PatcherError::cancelled());
    }
    PatcherError error = map_download_error(sent.error().error);
    lg::warn(manifest_downloader::kTarget, "Manifest HTTP request failed",
             {lg::field("request_id", request_id), lg::field("url", log_url), lg::field("elapsed_secs", secs_since(start)),
              lg::field("error", error.to_string())});
    // The transport has already sent it again where that could help.
    return std::unexpected(PatcherError::with_context("Error downloading manifest", std::move(error)));
  }
  patcher_download::HttpRangeResponse& response = *sent;
  const std::string length_text = response.content_length ? std::to_string(*response.content_length) : "";
  lg::info(manifest_downloader::kTarget, "Manifest response headers received",
           {lg::field("request_id", request_id), lg::field("url", log_url), lg::field("status", response.status),
            lg::field("content_length", length_text), lg::field("elapsed_secs", secs_since(start))});
  // An answer without a length is reported with a total of 0; the body step below then refuses it.
  events::DownloadProgressEventReporter reporter(emitter_, events::DownloadRequestContext{url, "default", request_id},
                                                 response.content_length.value_or(0), 0, false);
  reporter.download_started();
  reporter.http_request_started();

  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  // The body is handled in a lambda called on the spot, so that each early return still reaches
  // the completion event and the shared failure log after it.
  auto body = [&]() -> PatcherResult<void> {
    if (response.status < 200 || response.status > 299) {
      return std::unexpected(PatcherError(PatcherError::Download{
          PatchDownloadError{download_failure::HttpStatus{response.status, log_url}}}));
    }
    // The length is required because it is the only way here to tell a complete body from one cut
    // short. An announced length of 0 is refused as well, as no manifest can be empty.
    if (!response.content_length || *response.content_length == 0) {
      return std::unexpected(PatcherError::invalid_data("Manifest download missing Content-Length"));
    }
    const std::uint64_t announced = *response.content_length;
    if (settings_.size_limit != 0 && announced > settings_.size_limit) {
      return std::unexpected(PatcherError::invalid_data(fmt::format("Manifest file too large at {} bytes", announced)));
    }
    try {
      // The announced length is only a claim, so the reserve stops at 64 MiB. An announced 200 MiB
      // reserves 64, and the rest is allocated as data really arrives.
      bytes->reserve(static_cast<std::size_t>(std::min(announced, manifest_downloader::kMaxUpfrontReserve)));
      while (true) {
        if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
        // Waits at most 100 ms for data, so a stalled server can't hold off the token check at the
        // top of the loop; Pending just goes round again.
        patcher_download::BodyItem item = response.body->next(std::chrono::milliseconds(100));
        if (item.kind == patcher_download::BodyItem::Kind::Pending) continue;
        if (item.kind == patcher_download::BodyItem::Kind::End) break;
        if (item.kind == patcher_download::BodyItem::Kind::Error) {
          if (item.error.cancelled) return std::unexpected(PatcherError::cancelled());
          // Set only after cancellation has been ruled out, otherwise fetch would take a cancelled
          // body for a broken transfer and go on to retry it.
          transport = true;
          return std::unexpected(PatcherError::io(item.error.io));
        }
        if (!item.data) continue;
        // A server sending more than it announced must not grow the buffer without bound.
        if (bytes->size() + item.data->size() > announced + 1) {
          return std::unexpected(PatcherError::invalid_data(fmt::format(
              "Manifest length mismatch: expected {} bytes, got {} bytes", announced, bytes->size() + item.data->size())));
        }
        bytes->insert(bytes->end(), item.data->begin(), item.data->end());
        reporter.add_downloaded_bytes(item.data->size());
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(io_error("out of memory receiving the manifest"));
    }
    // Catches both directions: 900 of 1000 bytes marks the failure as one of transport and leads
    // to a retry, while 1001 bytes is a final error.
    if (bytes->size() != announced) {
      // Fewer bytes than announced: the connection ended early.
      transport = bytes->size() < announced;
      return std::unexpected(PatcherError::invalid_data(
          fmt::format("Manifest length mismatch: expected {} bytes, got {} bytes", announced, bytes->size())));
    }
    return {};
  }();
  // Sent for failed bodies too, so a started request is also reported as ended. The time runs from
  // before the request was sent, and the flag tells whether the server answered with partial
  // content.
  reporter.http_request_completed(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start),
                                  response.status == 206);
  if (!body) {
    lg::warn(manifest_downloader::kTarget, "Manifest HTTP body download failed",
             {lg::field("request_id", request_id), lg::field("url", log_url), lg::field("status", response.status),
              lg::field("content_length", length_text), lg::field("elapsed_secs", secs_since(start)),
              lg::field("error", body.error().to_string())});
    // `transport` was already set inside the lambda, so fetch can decide on a retry from it
    // together with this error.
    return std::unexpected(std::move(body.error()));
  }
  lg::info(manifest_downloader::kTarget, "Finished manifest HTTP download",
           {lg::field("request_id", request_id), lg::field("url", log_url), lg::field("status", response.status),
            lg::field("content_length", length_text), lg::field("bytes_downloaded", bytes->size()),
            lg::field("elapsed_secs", secs_since(start))});
  return bytes;
}

}  // namespace patcher::patch
