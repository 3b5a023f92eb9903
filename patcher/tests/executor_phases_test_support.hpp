/*
 * Lets a plain test body run the executor's coroutines and look at what they did. A test puts
 * files and rows in place, has a plan and a manifest packed into a PhaseContext with the fixture's
 * own services, and hands the phase's coroutine to a loop that drives the io_context on the test's
 * thread until a result is there. Meanwhile the sleeper, the slice pipeline and the event handler
 * record their calls under a mutex, to be checked afterwards. Target bytes, hooks and faults have
 * to be set before the phase is started.
 */
#pragma once
// Fixture of the executor phase tests: a real install folder and patch
// database in a temporary directory, the platform file system behind the
// fault-injecting one, a sleeper that only records the retry delays, and a
// slice pipeline that copies each slice's target bytes from the fixture.

#include <gtest/gtest.h>

#include <utility>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/executor/phases/phase_context.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "runtime/blocking_pool.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher::patch::executor::phases::test {

namespace asio = boost::asio;
using planner::path_id;

class RecordingSleeper final : public RetrySleeper {
 public:
  // Records the delay and finishes without a timer, so a test of several retries takes no longer
  // than one without.
  asio::awaitable<void> sleep(RetryDuration delay) override {
    std::lock_guard lock(mutex);
    delays.push_back(delay.count());
    co_return;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<double> taken() {
    std::lock_guard lock(mutex);
    return delays;
  }
  std::mutex mutex;
  std::vector<double> delays;
};

// Writes each slice from `targets` (path → bytes of the target file).
class CopySlicePipeline final : public SlicePipeline {
 public:
  struct CacheCall {
    std::uint64_t path_id, begin, end;
  };

  // Follows a fixed order: note the path, run the hook, write the bytes, then the row. A slice
  // whose hook fails therefore still appears in slices_written, though none of its bytes reached
  // the file.
  asio::awaitable<PatcherResult<void>> execute_slice(const PhaseContext& context, std::string_view path,
                                                     const planner::FilePlan& file_plan, const planner::SlicePlan& slice,
                                                     std::shared_ptr<ExecutorFile> file,
                                                     SliceRowRecord* record) override {
    {
      // The inner scope releases the lock before the first co_await, so the mutex is never held
      // while the coroutine is suspended.
      std::lock_guard lock(mutex);
      slices_written.emplace_back(path);
    }
    if (on_slice) {
      auto hooked = co_await on_slice(context, std::string(path));
      if (!hooked) co_return hooked;
    }
    // at() throws for an unknown path, so each file that has slices needs an entry in `targets`.
    const auto& bytes = targets.at(std::string(path));
    // The slice's offset counts from the start of the target, in the bytes as in the file: offset
    // 4, length 4 of "0123456789" is "4567". The span checks no bounds, so the slice must lie
    // within the target.
    std::span<const std::uint8_t> part(bytes.data() + slice.offset, slice.length);
    if (auto w = file->write_at(slice.offset, part); !w) co_return std::unexpected(PatcherError::io(std::move(w.error())));
    // With a null record the slice writes its bytes only and leaves the database alone.
    if (record) {
      // The row goes with the slice's (here: no) chunk rows.
      auto written = co_await context.database->LookUpAndUpdateFile(planner::to_signed(file_plan.path_id),
                                                                    std::move(record->prepare));
      if (!written) {
        // These flags let the caller tell a failed row from a failed byte write, as both come back
        // as an error. `lookup` is read before the error itself is moved out.
        record->row_failed = true;
        record->lookup_failed = written.error().lookup;
        co_return std::unexpected(std::move(written.error().error));
      }
      // `then` gets the row just stored and may return one further update. Without a callback, or
      // when it returns nullopt, this row stays the final one.
      record->written = std::move(*written);
      // What follows the write, as the database's thread runs it.
      if (auto next = record->then ? record->then(*record->written) : std::nullopt) {
        auto rewritten = co_await context.database->LookUpAndUpdateFile(planner::to_signed(file_plan.path_id),
                                                                        std::move(*next));
        if (!rewritten) {
          // A failed second write does not fail the slice, whose bytes and first row are in place.
          // The error goes to then_failed, and `written` is cleared so that the first row is not
          // taken for the final one.
          record->then_failed = std::move(rewritten.error().error);
          record->written.reset();
        } else {
          record->written = std::move(*rewritten);
        }
      }
    }
    co_return PatcherResult<void>{};
  }

  asio::awaitable<PatcherResult<void>> cache_existing_chunks(const PhaseContext& context, std::shared_ptr<ExecutorFile>,
                                                             std::uint64_t path_id, std::uint32_t, std::uint32_t,
                                                             std::uint64_t begin, std::uint64_t end,
                                                             RecordedFile*) override {
    {
      std::lock_guard lock(mutex);
      cache_calls.push_back({path_id, begin, end});
    }
    if (on_cache) co_return co_await on_cache(context, path_id);
    co_return PatcherResult<void>{};
  }

  std::vector<std::string> written() {
    std::lock_guard lock(mutex);
    return slices_written;
  }

  std::map<std::string, std::vector<std::uint8_t>> targets;
  // A lambda coroutine keeps its captures in this function object, so do not assign a new hook
  // while a slice is still inside the old one.
  std::function<asio::awaitable<PatcherResult<void>>(const PhaseContext&, std::string)> on_slice;
  std::function<asio::awaitable<PatcherResult<void>>(const PhaseContext&, std::uint64_t)> on_cache;
  std::mutex mutex;
  // One entry per slice, in the order the slices started, not the order they ended.
  std::vector<std::string> slices_written;
  std::vector<CacheCall> cache_calls;
};

// Gives a plain loop something to watch: `out` stays empty until `aw` has completed. It is held by
// reference, so it must outlive the coroutine.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>& out) {
  out.emplace(co_await std::move(aw));
}

class PhasesTest : public ::testing::Test {
 protected:
  PhasesTest() {
    std::filesystem::create_directories(root);
    auto opened = run(database::PatchDatabase::OpenWrite(dir.path() / "patch.db", {}, true, blocking));
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    db = std::make_shared<database::PatchDatabase>(std::move(*opened));
    registration = emitter->insert(events::make_handler([this](const events::PatchEvent& e) {
      std::lock_guard lock(events_mutex);
      seen.push_back(e);
    }));
  }
  // Closing is itself a coroutine, so it runs here in the destructor's body, while io and the
  // blocking pool still exist.
  ~PhasesTest() override {
    auto owned = std::move(*db);
    run_void(database::PatchDatabase::close(std::move(owned)));
  }

  // Blocks the test until the coroutine has stored its result. A stopped io_context runs nothing
  // until it is restarted, hence the check in each round and the restart at the end, which leaves
  // the context ready for the next call.
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(io, store(std::move(aw), out), asio::detached);
    while (!out) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    io.restart();
    return std::move(*out);
  }
  // There is no value to wait for here, so the completion handler sets a flag. It fires on an
  // exception too, which is ignored, so the loop ends either way.
  void run_void(asio::awaitable<void> aw) {
    bool done = false;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr) { done = true; });
    while (!done) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    io.restart();
  }

  // Each call makes a new context over the same database and emitter. File system, pool, sleeper
  // and slices go in as plain pointers to members, so the context must not be used after the
  // fixture is gone.
  std::shared_ptr<PhaseContext> context(planner::PatchPlan plan, Manifest manifest, std::uint8_t jobs = 0) {
    auto c = std::make_shared<PhaseContext>();
    c->install_root = root;
    c->plan = std::make_shared<const planner::PatchPlan>(std::move(plan));
    c->database = db;
    c->manifest = std::make_shared<const PatchManifestReader>(PatchManifestReader::loaded({}, std::move(manifest)));
    c->file_system = &fs;
    c->blocking = &blocking;
    c->emitter = emitter;
    c->sleeper = &sleeper;
    c->slices = &slices;
    c->job_concurrency = jobs;
    return c;
  }

  // A file in the install with its row (and one chunk row per 4 bytes).
  void install(const std::string& relative, std::string_view bytes, std::int64_t permissions = 0) {
    const auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its row is written.
    std::ofstream(path, std::ios::binary) << bytes;
    database::FileRow row;
    row.path = relative;
    row.path_id = planner::to_signed(path_id(relative));
    row.size = std::int64_t(bytes.size());
    // Goes into the row only; a test that needs a matching mode on disk has to set it itself.
    row.permissions = permissions;
    EXPECT_TRUE(run(db->UpdateFile(row)).has_value());
    std::vector<database::ChunkRow> chunks;
    // 10 bytes give rows at 0, 4 and 8, the last of length 2; an empty file gives none.
    for (std::int64_t off = 0; off < std::int64_t(bytes.size()); off += 4) {
      chunks.push_back({row.path_id, off, off + 1000, std::min<std::int64_t>(4, std::int64_t(bytes.size()) - off)});
    }
    EXPECT_TRUE(run(db->UpdateFileChunks(chunks)).has_value());
  }

  // A missing row is nullopt and no failure; a failed query also fails the test.
  std::optional<database::FileRow> row_of(const std::string& relative) {
    auto r = run(db->GetFile(planner::to_signed(path_id(relative))));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  std::size_t chunk_rows(const std::string& relative) {
    auto r = run(db->EnumerateFileChunks(planner::to_signed(path_id(relative)), 0, INT64_MAX));
    EXPECT_TRUE(r.has_value());
    return r ? r->size() : 0;
  }

  // A file that cannot be opened reads as an empty string.
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  template <class E>
  std::vector<E> events_of() {
    std::lock_guard lock(events_mutex);
    std::vector<E> out;
    for (const auto& e : seen) {
      if (const auto* v = std::get_if<E>(&e)) out.push_back(*v);
    }
    return out;
  }

  asio::io_context io;
  runtime::BlockingPool blocking{16};
  testing_support::TempDir dir{"orv-phases"};
  // Has to stay below `dir`, as members are initialised in the order of their declaration.
  std::filesystem::path root = dir.path() / "install";
  std::shared_ptr<database::PatchDatabase> db;
  platform::FaultInjectingFileSystem fs{platform::posix_file_system()};
  RecordingSleeper sleeper;
  CopySlicePipeline slices;
  std::shared_ptr<events::EventEmitter> emitter = events::EventEmitter::create();
  events::HandlerRegistration registration;
  std::mutex events_mutex;
  std::vector<events::PatchEvent> seen;
};

// The error texts of a chain, outermost first, joined with " / ".
inline std::string chain_text(const PatcherError& e) {
  std::string out;
  for (const auto& t : e.chain()) {
    if (!out.empty()) out += " / ";
    out += t;
  }
  return out;
}

}  // namespace patcher::patch::executor::phases::test
