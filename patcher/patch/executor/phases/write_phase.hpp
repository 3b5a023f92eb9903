#pragma once
// The write phase: one job per file plan (a symbolic link or a file), a job
// held back until every plan that lists its path id has completed, at most
// the job concurrency running at once. The first failure cancels the
// execution's token and is returned once the running jobs have ended; an
// outside cancellation likewise waits for them and then reports Cancelled.
// Held jobs left when nothing runs mean the dependency lists form a cycle:
// "Write dependency graph stalled with {n} pending tasks (example: ...)".

#include <utility>  // before the asio headers, which use std::exchange
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/phases/phase_context.hpp"

namespace patcher::patch::executor::phases {

inline constexpr std::string_view kWritePlansTarget = "patcher::patch::executor::write_plans";
inline constexpr std::string_view kFileTarget = "patcher::patch::executor::pipeline::file";
inline constexpr std::string_view kSymlinkTarget = "patcher::patch::executor::pipeline::symlink";

boost::asio::awaitable<PatcherResult<void>> execute_write_plans(std::shared_ptr<PhaseContext> context);

// One file plan that is not a link: target directory, row, application, stats.
boost::asio::awaitable<PatcherResult<void>> execute_file_plan(const PhaseContext& context, std::string path,
                                                              std::uint64_t file_plan_index);

// One link: checked target, the path cleared, the link made, timed and recorded.
boost::asio::awaitable<PatcherResult<void>> execute_symlink_plan(const PhaseContext& context, std::string path,
                                                                 std::uint64_t file_plan_index);

// The columns a file job sets on its file's row; the others (link text,
// time, permissions) are kept from the row the database holds.
struct FileRowFields {
  std::string path;
  std::int64_t path_id = 0;
  std::int64_t chunking_version = 0, min_chunk_size = 0, chunk_size = 0, max_chunk_size = 0, type = 0;
  void apply_to(database::FileRow& row) const;
};

// What a file job hands the application beyond the row, and learns back.
struct ApplyExtras {
  // In: the row is not looked up yet; after the open it is looked up and
  // written (with these columns) in one database task: the first slice's,
  // ahead of its chunk rows, when the file plan has slices.
  const FileRowFields* look_up = nullptr;
  // In: the target's directory is made (as create_directories_beneath does)
  // in the open's blocking job. Out: that failed, and nothing else was done.
  bool make_directory = false;
  bool directory_failed = false;
  // Out: `row` holds the file's row (false when the application failed
  // before the lookup), and whether the lookup itself failed.
  bool row_ready = false;
  bool lookup_failed = false;
  // Out: `row` was written as the file ends (its status after the time was
  // set) with the file's only slice; or that write failed.
  bool recorded = false;
  std::optional<PatcherError> recording_failed;
  // Out, on success: the file's status read right after its time was set
  // (none when that read failed).
  std::optional<platform::EntryStatus> final_status;
  // Out: the checked full path, once the application got that far.
  std::optional<std::filesystem::path> full_path;
};

// Brings the file on disk to the file plan's content and keeps its row in step.
boost::asio::awaitable<PatcherResult<void>> apply_file_plan_and_update_database(const PhaseContext& context,
                                                                                std::string path,
                                                                                database::FileRow& row,
                                                                                std::uint64_t file_plan_index,
                                                                                ApplyExtras* extras = nullptr);

// Copies the file's real size and time into its row and writes it. With
// `return_failures` clear a failure is only logged. `known` is a status read
// after the file's last change; without one the status is read here.
boost::asio::awaitable<PatcherResult<void>> update_file_stats(const PhaseContext& context,
                                                              std::filesystem::path full_path,
                                                              database::FileRow& row, bool return_failures,
                                                              std::optional<platform::EntryStatus> known = std::nullopt);

// The mode bits a file gets: writable unless read-only, and execute bits
// where its read bits are when executable.
std::uint32_t target_mode(std::uint32_t current, bool executable, bool read_only);

}  // namespace patcher::patch::executor::phases
