/*
 * Defines the payloads that EventEmitter hands to its handlers by const reference. Each kind is a
 * plain aggregate without behaviour, so code that fills one with a braced list depends on the
 * order of its fields. A handler picks its kind by type, with std::visit, std::get_if or
 * std::holds_alternative, which is why kinds with the same fields are still separate structs. The
 * structs stand in the same order as the variant's alternatives, which run from 0,
 * DatabaseCreating, to 31, Progress.
 */
#pragma once
// PatchEvent: everything the patcher reports to its subscribers, one struct
// per kind in a std::variant. The order of the alternatives is the event
// number telemetry and progress rely on; do not reorder.

#include <cstdint>
#include <string>
#include <variant>

namespace patcher::events {

namespace event {
// As the first alternative, this is what a default-constructed PatchEvent holds, so an event left
// unset looks like this kind with an empty path.
struct DatabaseCreating { std::string path; };
struct DatabaseReset { std::string path; };
struct HttpRequestCompleted {
  std::string url;
  std::string dimension1;
  std::string dimension2;
  std::string dimension3;
  // Decimal text here, while HttpRequestStarted carries its priority as a number: a request with
  // priority 7 completes with "7".
  std::string priority;
  std::string dimension4;
  std::uint64_t request_id = 0;
  std::uint64_t reserved1 = 0;
  std::string dimension5;
  std::uint64_t timestamp_ms = 0;
  std::uint64_t byte_ranges_count = 0;
  std::uint64_t reserved2 = 0;
  std::uint64_t bytes_downloaded = 0;
  // Seconds with a fraction: a request that took 1500 ms reports 1.5.
  double elapsed_secs = 0;
  double elapsed_secs_again = 0;
  std::uint8_t partial_content = 0;
};
struct HttpProgress {
  std::string url;
  std::string label;
  std::uint64_t request_id = 0;
  std::uint64_t request_id_again = 0;
  // The running total of the request, not the bytes since the previous report, so subscribers must
  // not add successive values together.
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_downloaded_again = 0;
  std::uint64_t total_bytes = 0;
  std::uint8_t is_stage2 = 0;
};
struct HttpResponseStarted {
  std::string url;
  std::string label;
  std::uint64_t request_id = 0;
  std::uint64_t total_bytes = 0;
  std::uint8_t total_bytes_partial_content = 0;
};
struct HttpRequestStarted {
  std::string url;
  // The telemetry collector notes this id at the start and the one in HttpRequestCompleted at the
  // end, so both events of a request need the same value for its two lists to match.
  std::uint64_t request_id = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t byte_ranges_count = 0;
  std::uint8_t priority = 0;
};
// The numbers in this struct, and in the later ones that give no default, are zero only when the
// event is made with braces, as in ChunkFound{}; a plain local declaration leaves them
// indeterminate.
struct ExistingChunkCached { std::uint64_t path_id; std::uint64_t chunk_id; std::uint64_t offset; std::uint32_t size; };
struct ChunkWaitStarted { std::uint64_t chunk_id; std::uint32_t size; };
struct ChunkWaitRestarted { std::uint64_t chunk_id; std::uint32_t size; };
struct DirectoryRemoved { std::string path; std::uint64_t reserved = 0; };
struct ChunkRequested { std::uint64_t chunk_id; std::uint64_t queued_bytes; std::uint64_t queued_chunks; };
struct ExternalChunksRead { std::string source_path; std::uint64_t source_path_id; std::uint64_t chunk_count; std::uint64_t bytes; };
struct InternalChunksRead { std::string target_path; std::uint64_t source_path_id; std::uint64_t chunk_count; std::uint64_t bytes; };
struct FileStarted { std::string path; std::uint64_t path_id; std::uint64_t size; std::uint8_t flag; };
struct DeletedFileRemoved { std::string path; std::uint64_t path_id; };
struct FileCompleted { std::string path; std::uint64_t path_id; };
struct CachedChunkRead { std::uint64_t chunk_id; std::uint32_t size; };
struct DownloadedChunkRead { std::uint64_t chunk_id; std::uint32_t size; };
struct ExistingCachedChunkRead { std::uint64_t chunk_id; std::uint32_t size; };
struct SliceWritten { std::string path; std::uint64_t path_id; std::uint64_t path_id_again; std::uint64_t length; std::uint64_t offset; };
struct ChunkFound { std::uint64_t chunk_id; std::uint64_t path_id; std::uint64_t offset; std::uint32_t size; };
struct RechunkFileCompleted { std::string path; std::uint64_t path_id; std::uint64_t size; std::uint32_t chunk_count; };
struct RechunkFileStarted { std::string path; std::uint64_t path_id; std::uint64_t size; };
struct ExtraDirectoryProcessed { std::string path; };
struct RechunkFileFailed { std::string path; std::uint64_t path_id; std::uint64_t size; };
struct ExtraFileProcessed { std::string path; std::uint64_t path_id; };
struct RechunkSymlinkProcessed { std::string path; std::uint64_t file_id; };
// The collector keeps only the newest text, so a second event of this kind replaces the first
// one's reason there.
struct RepairStarting { std::string error; };
struct VerificationFailed { std::string error; };
struct FileSystemScanCompleted { std::uint64_t entry_count; };
struct FileSystemEntryScanned { std::string path; std::uint64_t path_id; std::uint64_t entry_count; };
struct Progress {
  double percent = 0;
  std::uint64_t download_bytes_done = 0;
  std::uint64_t download_bytes_total = 0;
  std::uint64_t write_bytes_done = 0;
  std::uint64_t write_bytes_total = 0;
  std::uint64_t rebuild_bytes_done = 0;
  std::uint64_t rebuild_bytes_total = 0;
  std::uint32_t stage = 0;
};
}  // namespace event

using PatchEvent = std::variant<
    event::DatabaseCreating, event::DatabaseReset, event::HttpRequestCompleted, event::HttpProgress,
    event::HttpResponseStarted, event::HttpRequestStarted, event::ExistingChunkCached, event::ChunkWaitStarted,
    event::ChunkWaitRestarted, event::DirectoryRemoved, event::ChunkRequested, event::ExternalChunksRead,
    event::InternalChunksRead, event::FileStarted, event::DeletedFileRemoved, event::FileCompleted,
    event::CachedChunkRead, event::DownloadedChunkRead, event::ExistingCachedChunkRead, event::SliceWritten,
    event::ChunkFound, event::RechunkFileCompleted, event::RechunkFileStarted, event::ExtraDirectoryProcessed,
    event::RechunkFileFailed, event::ExtraFileProcessed, event::RechunkSymlinkProcessed, event::RepairStarting,
    event::VerificationFailed, event::FileSystemScanCompleted, event::FileSystemEntryScanned, event::Progress>;

}  // namespace patcher::events
