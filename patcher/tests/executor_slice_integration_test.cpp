// Slices executed end to end: a real target file, a real patch database, a
// real chunk cache and the real download queue fed by a local nginx.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher/patch/executor/slice/cache_existing.hpp"
#include "patcher/patch/executor/slice/execute_slice.hpp"
#include "patcher/tests/chunk_download_test_support.hpp"
#include "patcher/tests/executor_test_support.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/log.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/run_awaitable.hpp"

namespace {
namespace ex = patcher::patch::executor;
namespace pl = patcher::patch::planner;
namespace db = patcher::patch::database;
namespace ev = patcher::events::event;
using namespace chunk_download_test;

using testing_support::run_on;
using Bytes = std::vector<std::uint8_t>;

// Runs slices of a patch plan against real storage and a local web server, then checks the target
// file, its database rows, the cache and the emitted events. SliceRig prepares the installed
// state, and its set_up joins a plan with the database, manifest and download services into an
// execution context. Most tests describe the new content with PlanBuilder, which fills the plan
// tables and collects the expected bytes along the way. The plan must be filled before its slices
// run, and run_on drives each coroutine to its end on the rig's io_context. The two path ids
// merely have to differ.
constexpr std::uint64_t kTargetId = 0x1111;
constexpr std::uint64_t kOtherId = 0x2222;

// Repeatable bytes that differ by seed. Without the i >> 8 term they would repeat every 256 bytes,
// since 256 * 7 is a multiple of 256. With seed 1, b[0] is 31 and b[256] is 32, so data read from
// an offset wrong by 256 is noticed.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t(seed * 31 + i * 7 + (i >> 8));
  return b;
}
// Uses the chunking version that the slices are given, so that hashing the same bytes again yields
// the planned id. The plan holds ids unsigned while the database rows and the cache take them
// signed, hence the casts in the tests.
std::uint64_t id_of(const Bytes& b) { return std::uint64_t(patcher_chunker::compute_chunk_id(b, kVersion)); }
void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }
// A file that can't be opened yields an empty vector, which then fails the comparison with the
// expected bytes.
Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces the whole file. The temporary stream is closed at the end of the statement, so the
// bytes are written out before the function returns.
void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Counts the events the slices emit, by kind.
struct EventCounts {
  // Keyed by the position of the event type in the PatchEvent variant.
  std::map<std::size_t, int> by_index;
  // A kind that never arrived has no entry and counts as 0.
  int of(std::size_t index) const { return by_index.contains(index) ? by_index.at(index) : 0; }
};

// Finds the variant position of E by building a default E in place, so the tests name event types
// and stay right when the variant's order changes. E must be default constructible.
template <class E>
std::size_t event_index() {
  return patcher::events::PatchEvent(std::in_place_type<E>).index();
}

// One install: the target file holds chunks A B, another installed file
// C D; the cache holds E; the bundle on nginx holds the downloads.
struct SliceRig {
  // Declared first and so destroyed last: the server, the database and the cache all have their
  // files below this directory.
  ex::test::TempDir dir;
  Content content;
  std::unique_ptr<content_services::NginxServer> nginx;
  std::unique_ptr<Rig> rig;
  boost::asio::io_context io;
  // The database and the cache are given this pool by reference, so it is declared before them and
  // outlives them.
  std::shared_ptr<runtime::BlockingPool> pool;
  std::shared_ptr<db::PatchDatabase> database;
  std::shared_ptr<patcher::patch::chunk_cache::PatchChunkCache> cache;
  // The sizes and seeds all differ, so an offset or a length taken from the wrong chunk shows. The
  // target is A at 0 and B at 5000, 12000 bytes in all; the other file is C at 0 and D at 3000.
  Bytes a = pattern(5000, 1), b = pattern(7000, 2), c = pattern(3000, 3), d = pattern(4000, 4), e = pattern(6000, 5);
  std::vector<std::int64_t> downloads;  // ids from the bundle, in bundle order
  // Guards the counters, which the event handler may update from a thread other than the test's.
  std::mutex events_mutex;
  EventCounts events;
  // Declared last and so destroyed first, while the counters and the mutex that its handler uses
  // still exist.
  std::optional<patcher::events::HandlerRegistration> registration;

  explicit SliceRig(std::size_t pool_threads = 64) : pool(std::make_shared<runtime::BlockingPool>(pool_threads)) {
    std::filesystem::create_directories(dir.path() / "install");
    // The order of these steps matters: the bundle is written to the directory that nginx is then
    // started on, and the download rig needs the URL of the running server.
    add_bundle(content, dir.path() / "www", 0x500, 24, 9);
    downloads = content.order;
    nginx = std::make_unique<content_services::NginxServer>(dir.path() / "www", dir.path() / "nginx");
    rig = std::make_unique<Rig>(eg::EndpointGroupMap{{1, {nginx->http_url("")}}});
    Bytes target = a;
    append(target, b);
    write_bytes(dir.path() / "install" / "target.bin", target);
    Bytes other = c;
    append(other, d);
    write_bytes(dir.path() / "install" / "other.bin", other);

    auto opened = run_on(io, db::PatchDatabase::OpenWrite(dir.path() / "patch.db", {}, false, *pool));
    // GoogleTest's fatal assertions can't be used in a constructor, so the set-up steps are
    // checked with EXPECT.
    EXPECT_TRUE(opened) << opened.error().to_string();
    database = std::make_shared<db::PatchDatabase>(std::move(*opened));
    for (auto [id, path, size] : {std::tuple{kTargetId, "target.bin", target.size()}, {kOtherId, "other.bin", other.size()}}) {
      db::FileRow row;
      row.path_id = std::int64_t(id);
      row.path = path;
      row.size = std::int64_t(size);
      row.chunking_version = kVersion;
      EXPECT_TRUE(run_on(io, database->UpdateFile(row)));
    }
    // The target alone gets chunk rows. Data in the other file is found through the path and
    // offset that the plan gives.
    EXPECT_TRUE(run_on(io, database->UpdateFileChunks(target_rows())));
    auto created = run_on(io, patcher::patch::chunk_cache::PatchChunkCache::create(*pool, platform::posix_file_system(), dir.path() / "cache", {}));
    EXPECT_TRUE(created);
    cache = *created;
    // E is in the cache before the event handler is registered, so preparing it can't disturb the
    // counts.
    EXPECT_TRUE(run_on(io, cache->write_chunk(std::int64_t(id_of(e)), std::make_shared<const patcher::patch::chunk_cache::Bytes>(e.begin(), e.end()),
                                              std::uint32_t(e.size()))));
    registration.emplace(rig->events->insert(patcher::events::make_handler([this](const patcher::events::PatchEvent& ev) {
      std::lock_guard lock(events_mutex);
      ++events.by_index[ev.index()];
    })));
  }

  // The rows of the untouched target. They fill the database at the start, and the failure tests
  // compare against them to show that nothing was changed.
  std::vector<db::ChunkRow> target_rows() const {
    return {{std::int64_t(kTargetId), 0, std::int64_t(id_of(a)), std::int64_t(a.size())},
            {std::int64_t(kTargetId), std::int64_t(a.size()), std::int64_t(id_of(b)), std::int64_t(b.size())}};
  }
  // Asks for the whole offset range. A failed query is reported and gives an empty list.
  std::vector<db::ChunkRow> rows_of(std::uint64_t path_id) {
    auto rows = run_on(io, database->EnumerateFileChunks(std::int64_t(path_id), 0, INT64_MAX));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<db::ChunkRow>{};
  }
  std::filesystem::path target_path() const { return dir.path() / "install" / "target.bin"; }

  std::shared_ptr<ex::ExecutorContext> set_up(const ex::PatchExecutor& executor, std::shared_ptr<pl::PatchPlan> plan) {
    // Writes into the plan that the caller still shares. The index ties the chunk ids to the
    // bundle on the server, so the planned downloads can be found.
    plan->chunk_index = index_of(content);
    patcher::patch::Manifest manifest;
    // Set 0 is the parameter set whose version the set-up checks.
    manifest.chunking_parameters.push_back({.id = 0, .version = kVersion});
    auto reader = std::make_shared<const patcher::patch::PatchManifestReader>(
        patcher::patch::PatchManifestReader::loaded({}, std::move(manifest)));
    ex::ExecutionInputs in;
    in.install_root = dir.path() / "install";
    in.plan = std::move(plan);
    in.database = database;
    in.manifest = std::move(reader);
    // The rig's own token, so that cancelling rig->execution reaches the slices run with this
    // context.
    in.operation_token = rig->execution;
    in.pool = pool;
    in.downloads = {rig->scheduler, rig->engine, patcher_download::system_chunk_digests(), Rig::config(1 << 20)};
    auto ctx = ex::set_up_execution(executor, std::move(in));
    EXPECT_TRUE(ctx) << ctx.error().to_string();
    return *ctx;
  }

  // Opened for reading and writing because a slice takes old chunks from the same file that it
  // overwrites. The tests drop their handle before they read the result back.
  std::shared_ptr<ex::ExecutorFile> open_target() {
    auto file = platform::posix_file_system().open(target_path(), platform::OpenMode::ReadWrite);
    EXPECT_TRUE(file);
    return std::make_shared<ex::ExecutorFile>(std::move(*file));
  }
};

// Builds plan tables entry by entry.
struct PlanBuilder {
  std::shared_ptr<pl::PatchPlan> plan = std::make_shared<pl::PatchPlan>();
  // The new content of all slices so far, not just of the current one; end_slice relies on this
  // for its length.
  Bytes expected;
  // The source is either an index into the plan's internal_chunk_sources or one of the markers for
  // the cache and for a download.
  void entry(const Bytes& bytes, std::uint32_t source) {
    plan->chunk_entries.push_back({id_of(bytes), source, std::uint32_t(bytes.size())});
    append(expected, bytes);
  }
  // The location is pushed first, so its index is the table's size minus one. A source with the
  // target's own path id is read as an internal chunk, one with another path id as an external
  // chunk.
  void local(const Bytes& bytes, std::uint64_t path_id, std::uint64_t offset) {
    plan->internal_chunk_sources.push_back({path_id, offset});
    entry(bytes, std::uint32_t(plan->internal_chunk_sources.size() - 1));
  }
  // Closes a slice over the entries added since the previous call. It begins where the last slice
  // ended, both in the file and in the entry table. After a first slice of B, C and D, the next
  // one would start at entry 3 and offset 14000. An entry added without a later call belongs to no
  // slice.
  void end_slice() {
    const auto start = plan->slice_plans.empty()
                           ? 0u
                           : plan->slice_plans.back().chunk_entry_start + plan->slice_plans.back().chunk_entry_count;
    const auto offset = plan->slice_plans.empty() ? 0 : plan->slice_plans.back().offset + plan->slice_plans.back().length;
    plan->slice_plans.push_back({offset, expected.size() - offset, start, std::uint32_t(plan->chunk_entries.size() - start)});
  }
};

// Joins the whole chain of error contexts, so that a failed assertion shows the cause and not just
// the outermost message.
std::string chain_text(const patcher::patch::PatcherError& e) {
  std::string s;
  for (const auto& line : e.chain()) s += line + " | ";
  return s;
}

TEST(ExecutorSliceAgainstNginx, SlicesFromTheFileAnotherFileTheCacheAndDownloadsProduceTheTarget) {
  SliceRig r;
  const Bytes x1 = r.content.chunks.at(r.downloads[0]), x2 = r.content.chunks.at(r.downloads[1]);
  PlanBuilder p;
  // Slice 0: B from the file itself, C D from the other file, a download.
  p.local(r.b, kTargetId, r.a.size());
  p.local(r.c, kOtherId, 0);
  p.local(r.d, kOtherId, r.c.size());
  p.entry(x1, pl::kSourceDownload);
  p.end_slice();
  // Slice 1: E from the cache; A, which slice 0 overwrites, from the cache it
  // was saved to; a download; the first download again (the queue admits a
  // chunk once, so the cache serves it).
  p.entry(r.e, pl::kSourceCache);
  p.entry(r.a, pl::kSourceCache);
  p.entry(x2, pl::kSourceDownload);
  p.entry(x1, pl::kSourceDownload);
  p.end_slice();
  // The first download is used by two entries but listed once.
  p.plan->download_chunk_ids = {std::uint64_t(r.downloads[0]), std::uint64_t(r.downloads[1])};
  // Each record gives a chunk and the number of reads planned from the cache. Ids are hashes, so
  // their order isn't known beforehand, and the table is sorted by id here.
  std::vector<pl::ChunkRefRecord> refs{{id_of(r.a), 1}, {id_of(r.e), 1}};
  std::ranges::sort(refs, {}, &pl::ChunkRefRecord::chunk_id);
  p.plan->chunk_ref_records = refs;
  // The reference range covers both records, which tells the file's slices that A has to be saved
  // before it is overwritten.
  p.plan->file_plans.push_back({.path_id = kTargetId, .chunk_ref_start = 0, .chunk_ref_count = 2, .slice_count = 2});

  ex::PatchExecutor executor({}, r.rig->events, r.cache);
  auto ctx = r.set_up(executor, p.plan);
  auto file = r.open_target();
  const auto& fp = p.plan->file_plans[0];
  runtime::log::CaptureScope capture;
  // The slices must run in this order: the second reads A from the cache, where the first puts it
  // before writing over the start of the file.
  for (const auto& slice : p.plan->slice_plans) {
    auto done = run_on(r.io, ex::execute_slice_plan(executor, *ctx, {"target.bin", fp, slice, file, kVersion}));
    ASSERT_TRUE(done) << chain_text(done.error());
  }
  file.reset();
  EXPECT_EQ(read_bytes(r.target_path()), p.expected);

  // Each read of existing chunks logs inside its span, with what it read.
  struct SpanCase {
    std::string message_start;
    std::string span;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // C and D lie next to each other in the other file, so they are read as one run of 2 chunks and
  // 7000 bytes. B is a run of its own.
  const std::vector<SpanCase> span_cases = {
      {"Read 1 existing internal chunks", "PatchExecutor::ReadExistingInternalChunks",
       {{"category", "cpu"}, {"chunks", "1"}, {"size", std::to_string(r.b.size())}}},
      {"Read 2 existing external chunks", "PatchExecutor::ReadExistingExternalChunks",
       {{"category", "cpu"}, {"chunks", "2"}, {"size", std::to_string(r.c.size() + r.d.size())},
        {"path", (r.dir.path() / "install" / "other.bin").string()}}},
  };
  const auto logged = capture.sink().events();
  for (const auto& c : span_cases) {
    SCOPED_TRACE(c.span);
    const auto event = std::ranges::find_if(logged, [&](const runtime::log::Event& e) { return e.message.starts_with(c.message_start); });
    ASSERT_NE(event, logged.end());
    ASSERT_FALSE(event->spans.empty());
    // The last span in the list is the innermost one, which encloses the read itself.
    const auto& span = event->spans.back();
    EXPECT_EQ(span.name, c.span);
    for (const auto& [name, value] : c.fields) {
      const auto found = std::ranges::find(span.fields, name, &runtime::log::Field::name);
      ASSERT_NE(found, span.fields.end()) << name;
      EXPECT_EQ(found->value, value) << name;
    }
  }

  // The rows describe the new content, chunk by chunk.
  std::vector<db::ChunkRow> want;
  // A running offset places the chunks one after another: B at 0, C at 7000, D at 10000 and the
  // first download at 14000.
  std::uint64_t offset = 0;
  for (const auto& e : p.plan->chunk_entries) {
    want.push_back({std::int64_t(kTargetId), std::int64_t(offset), std::int64_t(e.chunk_id), std::int64_t(e.size)});
    offset += e.size;
  }
  EXPECT_EQ(r.rows_of(kTargetId), want);

  std::lock_guard lock(r.events_mutex);
  EXPECT_EQ(r.events.of(event_index<ev::InternalChunksRead>()), 1);
  EXPECT_EQ(r.events.of(event_index<ev::ExternalChunksRead>()), 1);  // C and D in one run
  // Counted by the source named in the plan: the repeated download is one of the three, although
  // the cache serves it.
  EXPECT_EQ(r.events.of(event_index<ev::DownloadedChunkRead>()), 3);
  EXPECT_EQ(r.events.of(event_index<ev::CachedChunkRead>()), 2);
  EXPECT_EQ(r.events.of(event_index<ev::ExistingChunkCached>()), 1);  // A, before slice 0 replaced it
  EXPECT_EQ(r.events.of(event_index<ev::SliceWritten>()), 2);
  // The planned cache reads are done: A and E left the cache.
  EXPECT_FALSE(r.cache->contains(std::int64_t(id_of(r.a))));
  EXPECT_FALSE(r.cache->contains(std::int64_t(id_of(r.e))));
}

TEST(ExecutorSliceAgainstNginx, AChunkReadAgainLaterInTheSameSliceWaitsForItsFirstRead) {
  // The runs of a slice are read side by side; a later entry of a chunk
  // that an earlier entry downloads finds it in the cache only once that
  // entry has been taken up.
  struct Case {
    const char* name;
    std::uint32_t again;  // the source of the chunk's second entry
    std::uint32_t cache_reads;  // planned cache reads of the chunk
  };
  // Both variants must give the same file. Where the second entry names the cache, a reference
  // record announces that read; where it names a download, no cache read is planned and no record
  // exists.
  for (const Case c : {Case{"from the cache", pl::kSourceCache, 1}, Case{"downloaded again", pl::kSourceDownload, 0}}) {
    SCOPED_TRACE(c.name);
    SliceRig r;
    const Bytes x1 = r.content.chunks.at(r.downloads[0]), x2 = r.content.chunks.at(r.downloads[1]);
    PlanBuilder p;
    p.entry(x1, pl::kSourceDownload);
    p.entry(x2, pl::kSourceDownload);
    // The other download stands in between, so the two entries of this chunk aren't neighbours.
    p.entry(x1, c.again);
    p.local(r.b, kTargetId, r.a.size());
    p.local(r.c, kOtherId, 0);  // the slice outgrows the file
    p.end_slice();
    p.plan->download_chunk_ids = {std::uint64_t(r.downloads[0]), std::uint64_t(r.downloads[1])};
    if (c.cache_reads != 0) p.plan->chunk_ref_records = {{id_of(x1), c.cache_reads}};
    p.plan->file_plans.push_back({.path_id = kTargetId,
                                  .chunk_ref_start = 0,
                                  .chunk_ref_count = std::uint32_t(p.plan->chunk_ref_records.size()),
                                  .slice_count = 1});

    ex::PatchExecutor executor({}, r.rig->events, r.cache);
    auto ctx = r.set_up(executor, p.plan);
    auto file = r.open_target();
    auto done = run_on(r.io, ex::execute_slice_plan(executor, *ctx,
                                                    {"target.bin", p.plan->file_plans[0], p.plan->slice_plans[0], file, kVersion}));
    ASSERT_TRUE(done) << chain_text(done.error());
    file.reset();
    EXPECT_EQ(read_bytes(r.target_path()), p.expected);
    // One row per entry, not per chunk: the repeated chunk has two rows at different offsets.
    EXPECT_EQ(r.rows_of(kTargetId).size(), 5u);
    // Checked just for the variant with a planned read, whose completion releases the chunk. The
    // other variant makes no claim about the cache.
    EXPECT_FALSE(r.cache->contains(std::int64_t(id_of(x1))) && c.cache_reads != 0);  // its planned read is done
  }
}

// A clock that moves one millisecond each time it is read, so every timed
// step lasts at least 1 ms.
class TickingClock final : public runtime::Clock {
 public:
  // Returns the advanced value, so two readings differ by at least a millisecond and a timing
  // threshold of 1 ms is reached without any real delay.
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns_ += 1'000'000); }
  std::uint64_t unix_ms() const override { return 0; }

 private:
  // Mutable because now() is const, and atomic so that several threads may read the clock.
  mutable std::atomic<std::int64_t> ns_{0};
};

TEST(ExecutorSliceAgainstNginx, DiagnosticsFollowTheContextSettingsAndThePathFilter) {
  SliceRig r;
  const Bytes x = r.content.chunks.at(r.downloads[0]);
  PlanBuilder p;
  p.local(r.b, kTargetId, r.a.size());
  p.entry(r.e, pl::kSourceCache);
  p.entry(x, pl::kSourceDownload);
  p.end_slice();
  p.plan->download_chunk_ids = {std::uint64_t(r.downloads[0])};
  p.plan->chunk_ref_records = {{id_of(r.e), 1}};
  p.plan->file_plans.push_back({.path_id = kTargetId, .slice_count = 1});

  ex::PatchExecutor executor({}, r.rig->events, r.cache);
  auto ctx = r.set_up(executor, p.plan);
  TickingClock clock;
  // The context holds a plain pointer, so the clock has to live as long as slices run with this
  // context.
  ctx->clock = &clock;
  // Set directly in the context, because the environment settings keep their first value for the
  // whole process. The filter "target" is contained in the path "game/target.bin" that is passed
  // below.
  ctx->diagnostics = {.slice_diag = true,
                      .slice_diag_path = "target",
                      .slice_timing_ms = 1,
                      .slice_watchdog_ms = std::nullopt,
                      .download_diag = true,
                      .download_wait_log = true,
                      .download_wait_path = std::nullopt,
                      .read_run_timing_ms = 1};
  runtime::log::CaptureScope capture;
  auto file = r.open_target();
  auto done = run_on(r.io, ex::execute_slice_plan(executor, *ctx, {"game/target.bin", p.plan->file_plans[0],
                                                                   p.plan->slice_plans[0], file, kVersion}));
  ASSERT_TRUE(done) << chain_text(done.error());
  const auto& sink = capture.sink();
  for (std::string_view message :
       {"Slice diag start", "Slice diag cache existing chunks done", "Slice diag removed file chunks",
        "Slice diag wrote file data", "Slice diag updated file chunks", "Slice diag completed",
        "Slice timing: read chunk runs", "Slice timing: cache existing chunks", "Slice timing: remove file chunks",
        "Slice timing: hash chunk data", "Slice timing: write slice data", "Slice timing: update file chunks",
        "Download chunk requested", "Waiting for chunk download", "Chunk download completed",
        "Downloaded chunk consumed"})
    EXPECT_EQ(sink.find(message).size(), 1u) << message;
  // Three runs: B from the file, E from the cache, the download.
  EXPECT_EQ(sink.find("Slice diag read chunk run start").size(), 3u);
  const auto runs_done = sink.find("Slice diag read chunk run done");
  ASSERT_EQ(runs_done.size(), 3u);
  // The third run begins at entry 2 and holds one chunk.
  EXPECT_EQ(runs_done[2].field_value("chunk_index"), "2");
  EXPECT_EQ(runs_done[2].field_value("run_len"), "1");
  const auto requested = sink.find("Download chunk requested");
  ASSERT_EQ(requested.size(), 1u);
  // Ids are logged as 16 upper-case hexadecimal digits with leading zeros.
  EXPECT_EQ(requested[0].field_value("chunk_id"), fmt::format("{:016X}", std::uint64_t(r.downloads[0])));
  EXPECT_EQ(requested[0].field_value("external_index"), "0");
  EXPECT_EQ(requested[0].field_value("chunk_ref_or_state"), "-1");
  EXPECT_EQ(requested[0].field_value("uncompressed_size"), std::to_string(x.size()));
  std::vector<std::string> kinds;
  for (const auto& e : sink.find("Read chunk run timing")) kinds.push_back(e.field_value("run_kind").value_or(""));
  // A slice reads its runs side by side, so their timings come in the order the reads end.
  std::ranges::sort(kinds);
  EXPECT_EQ(kinds, (std::vector<std::string>{"cached", "downloaded", "internal"}));

  // A file outside the slice filter: timings still, no slice diag.
  ctx->diagnostics.slice_diag_path = "other";
  ctx->diagnostics.download_wait_path = "other";
  PlanBuilder q;
  // The first slice began with B, so B now lies at offset 0 and no longer at 5000. Using the old
  // offset would fail the hash check.
  q.local(r.b, kTargetId, 0);  // where the first slice put it
  q.end_slice();
  q.plan->file_plans.push_back({.path_id = kTargetId, .slice_count = 1});
  // Swapping the plan keeps the clock and the changed diagnostics, which a new set-up would lose.
  // This plan downloads nothing, so it can do without a chunk index.
  ctx->plan = q.plan;
  auto again = run_on(r.io, ex::execute_slice_plan(executor, *ctx, {"game/target.bin", q.plan->file_plans[0],
                                                                    q.plan->slice_plans[0], file, kVersion}));
  ASSERT_TRUE(again) << chain_text(again.error());
  // The capture still holds the lines of the first run. The diagnostics stay at 1 because the
  // filter now excludes the path, while the timings, which ignore the filter, rise to 2.
  EXPECT_EQ(sink.find("Slice diag start").size(), 1u);
  EXPECT_EQ(sink.find("Slice timing: write slice data").size(), 2u);
}

TEST(ExecutorSliceAgainstNginx, ACorruptedLocalChunkFailsAndLeavesFileAndRowsUnchanged) {
  SliceRig r;
  PlanBuilder p;
  p.local(r.b, kTargetId, r.a.size());
  p.entry(r.content.chunks.at(r.downloads[0]), pl::kSourceDownload);
  p.end_slice();
  p.plan->download_chunk_ids = {std::uint64_t(r.downloads[0])};
  p.plan->file_plans.push_back({.path_id = kTargetId, .slice_count = 1});
  // B changed on disk after the database recorded it.
  Bytes on_disk = read_bytes(r.target_path());
  // Byte 10 of B, at file offset 5010. Inverting its bits is certain to change it.
  on_disk[r.a.size() + 10] ^= 0xFF;
  write_bytes(r.target_path(), on_disk);

  ex::PatchExecutor executor({}, r.rig->events, r.cache);
  auto ctx = r.set_up(executor, p.plan);
  auto file = r.open_target();
  auto done = run_on(r.io, ex::execute_slice_plan(executor, *ctx, {"target.bin", p.plan->file_plans[0],
                                                                   p.plan->slice_plans[0], file, kVersion}));
  ASSERT_FALSE(done);
  const auto chain = done.error().chain();
  // The chain runs from the outermost context to the root cause. The cause names first the id
  // computed from the bytes on disk and then the id that was planned.
  EXPECT_EQ(chain.front(), "Error hashing chunk data");
  EXPECT_EQ(chain.back(), fmt::format("Invalid chunk ID {:016X} for chunk {:016X}",
                                      std::uint64_t(patcher_chunker::compute_chunk_id(
                                          std::span(on_disk).subspan(r.a.size(), r.b.size()), kVersion)),
                                      id_of(r.b)));
  file.reset();
  // The chunks are hashed before the file is written or its rows are removed, so a mismatch leaves
  // both as they were.
  EXPECT_EQ(read_bytes(r.target_path()), on_disk);
  EXPECT_EQ(r.rows_of(kTargetId), r.target_rows());
  EXPECT_EQ(r.events.of(event_index<ev::SliceWritten>()), 0);
}

TEST(ExecutorSliceAgainstNginx, AChangedChunkIsNotCopiedIntoTheCache) {
  SliceRig r;
  PlanBuilder p;
  p.entry(r.content.chunks.at(r.downloads[0]), pl::kSourceDownload);
  p.end_slice();
  p.plan->download_chunk_ids = {std::uint64_t(r.downloads[0])};
  // The record asks for A to be kept, and the slice starts at offset 0, where it would overwrite
  // A. A therefore has to be copied into the cache first, and that copy is what fails.
  p.plan->chunk_ref_records = {{id_of(r.a), 1}};
  p.plan->file_plans.push_back({.path_id = kTargetId, .chunk_ref_start = 0, .chunk_ref_count = 1, .slice_count = 1});
  Bytes on_disk = read_bytes(r.target_path());
  on_disk[3] ^= 0xFF;  // inside A, which a later file reads from the cache
  write_bytes(r.target_path(), on_disk);

  ex::PatchExecutor executor({}, r.rig->events, r.cache);
  auto ctx = r.set_up(executor, p.plan);
  auto file = r.open_target();
  auto done = run_on(r.io, ex::execute_slice_plan(executor, *ctx, {"target.bin", p.plan->file_plans[0],
                                                                   p.plan->slice_plans[0], file, kVersion}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain().front(), "Error hashing chunk data");
  // Had the changed bytes been stored under A's id, a later reader of the cache would have been
  // given the wrong content.
  EXPECT_FALSE(r.cache->contains(std::int64_t(id_of(r.a))));
  file.reset();
  EXPECT_EQ(read_bytes(r.target_path()), on_disk);
  EXPECT_EQ(r.rows_of(kTargetId), r.target_rows());
}

// The copies a slice reads ahead for its cache step stand in only for what
// the step still has to cache when it runs: a chunk another file cached
// meanwhile is skipped, one that left the cache since the read-ahead is read
// from the file then; without a read-ahead the step reads everything. The
// cache ends up with the right bytes of both chunks either way.
TEST(ExecutorSliceAgainstNginx, CopiesReadAheadStandInOnlyForChunksStillToBeCached) {
  struct Case {
    const char* name;
    bool read_ahead;
    bool a_cached_before;  // A is in the cache when the copies are read
    bool a_evicted;        // ... and leaves it before the cache step
    bool b_cached_meanwhile;
  };
  for (const Case c : {Case{"nothing changes", true, false, false, false},
                       Case{"no read-ahead", false, false, false, false},
                       Case{"B cached by another file meanwhile", true, false, false, true},
                       Case{"A left the cache meanwhile", true, true, true, false}}) {
    SCOPED_TRACE(c.name);
    SliceRig r;
    // The plan has no slices, since this test calls the read-ahead and the cache step directly.
    auto plan = std::make_shared<pl::PatchPlan>();
    std::vector<pl::ChunkRefRecord> refs{{id_of(r.a), 1}, {id_of(r.b), 1}};
    std::ranges::sort(refs, {}, &pl::ChunkRefRecord::chunk_id);
    plan->chunk_ref_records = refs;
    plan->file_plans.push_back({.path_id = kTargetId, .chunk_ref_start = 0, .chunk_ref_count = 2, .slice_count = 0});
    ex::PatchExecutor executor({}, r.rig->events, r.cache);
    auto ctx = r.set_up(executor, plan);
    auto file = r.open_target();
    // Plays the part of another file that puts a chunk into the cache.
    const auto put = [&](const Bytes& bytes) {
      EXPECT_TRUE(run_on(r.io, r.cache->write_chunk(std::int64_t(id_of(bytes)),
                                                    std::make_shared<const patcher::patch::chunk_cache::Bytes>(
                                                        bytes.begin(), bytes.end()),
                                                    std::uint32_t(bytes.size()))));
    };
    // Covers both reference records and the whole 12000 bytes of the target, so A and B are both
    // candidates for caching.
    const ex::CacheRange range{kTargetId, 0, 2, 0, r.a.size() + r.b.size(), kVersion};
    if (c.a_cached_before) put(r.a);
    std::optional<ex::ExistingChunkCopies> ahead;
    if (c.read_ahead) {
      ahead = run_on(r.io, ex::read_existing_chunk_copies(*ctx, file, range));
      ASSERT_TRUE(ahead);
      // A chunk that is already cached is not read ahead, which leaves B alone when A was there
      // before.
      EXPECT_EQ(ahead->copies.size(), c.a_cached_before ? 1u : 2u);
    }
    // From here A is neither in the cache nor among the copies, so the step has to go back to the
    // file for it.
    if (c.a_evicted) r.cache->evict_chunk(std::int64_t(id_of(r.a)));
    if (c.b_cached_meanwhile) put(r.b);

    auto done = run_on(r.io, ex::cache_existing_chunks(executor, *ctx, file, range, std::move(ahead)));
    ASSERT_TRUE(done) << chain_text(done.error());
    for (const Bytes* chunk : {&r.a, &r.b}) {
      // A successful read can still report that the chunk is absent, so both levels are checked
      // before the bytes are compared.
      auto held = run_on(r.io, r.cache->read_chunk(std::int64_t(id_of(*chunk))));
      ASSERT_TRUE(held && *held);
      EXPECT_TRUE(std::ranges::equal(***held, *chunk));
    }
    std::lock_guard lock(r.events_mutex);
    // A chunk that another file cached meanwhile is reported too. Each of the two chunks yields
    // one event in all four cases, so progress reaches its total whichever way a chunk got there.
    EXPECT_EQ(r.events.of(event_index<ev::ExistingChunkCached>()), 2);
  }
}

TEST(ExecutorSliceAgainstNginx, MoreWaitingSlicesThanPoolThreadsComplete) {
  // Eight pool threads serve the file work and the chunk cache; twenty-four
  // slices wait for downloads at once, as coroutines that hold no thread.
  SliceRig r(8);
  PlanBuilder p;
  // One slice per download, each with a single chunk, so no slice can finish without waiting for
  // its own.
  for (std::size_t i = 0; i < r.downloads.size(); ++i) {
    p.entry(r.content.chunks.at(r.downloads[i]), pl::kSourceDownload);
    p.end_slice();
    p.plan->download_chunk_ids.push_back(std::uint64_t(r.downloads[i]));
  }
  p.plan->file_plans.push_back({.path_id = kTargetId, .slice_count = std::uint32_t(r.downloads.size())});
  ex::PatchExecutor executor({}, r.rig->events, r.cache);
  auto ctx = r.set_up(executor, p.plan);
  auto file = r.open_target();
  std::atomic<int> ok{0}, failed{0};
  // The coroutines are queued here and make no headway until the io_context runs, so all of them
  // are under way together.
  for (const auto& slice : p.plan->slice_plans)
    boost::asio::co_spawn(r.io, ex::execute_slice_plan(executor, *ctx, {"target.bin", p.plan->file_plans[0], slice, file, kVersion}),
                          [&](std::exception_ptr e, patcher::patch::PatcherResult<void> done) {
                            (e || !done ? failed : ok)++;
                          });
  // While the slices wait for other threads, the io_context may have no work of its own. Without
  // the guard, run() could return before they are done.
  auto guard = boost::asio::make_work_guard(r.io);
  std::thread stopper([&] {
    // A deadlock shows as a timeout, not a hung test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (ok + failed < int(r.downloads.size()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The set-up handed this token to the context, so cancelling it ends the waiting slices with
    // an error. They then count as failed, and run() can return once the guard is released.
    if (ok + failed < int(r.downloads.size())) r.rig->execution.cancel();
    guard.reset();
  });
  // An io_context that has run out of work stays stopped, and run() would return at once without
  // this call. The set-up has already used this one.
  r.io.restart();
  r.io.run();
  // The thread refers to local variables, so it must end before they go out of scope.
  stopper.join();
  EXPECT_EQ(ok.load(), int(r.downloads.size()));
  file.reset();
  EXPECT_EQ(read_bytes(r.target_path()).size(), p.expected.size());
  EXPECT_EQ(read_bytes(r.target_path()), p.expected);
}

}  // namespace

namespace {

TEST(ExecutorSliceAgainstNginx, AMissingCachedChunkAndAShortDownloadFailTheSlice) {
  SliceRig r;
  // Built here and never stored, so a planned cache read of this chunk is bound to miss.
  const Bytes absent = pattern(900, 7);
  const Bytes x = r.content.chunks.at(r.downloads[0]);
  struct Case {
    pl::PlanChunkEntry entry;
    std::vector<std::string> chain;
  };
  // The first case reads a chunk that the cache doesn't hold. The second plans a real download one
  // byte longer than it is, so the size check has to refuse it.
  const std::vector<Case> cases{
      {{id_of(absent), pl::kSourceCache, std::uint32_t(absent.size())},
       {fmt::format("Error processing chunk {:016X}", id_of(absent)), "Error reading chunk from the cache",
        fmt::format("Chunk cache entry missing for {:016X}", id_of(absent))}},
      {{std::uint64_t(r.downloads[0]), pl::kSourceDownload, std::uint32_t(x.size() + 1)},
       {fmt::format("Invalid data: Invalid downloaded chunk size of {} bytes for {:016X}", x.size(),
                    std::uint64_t(r.downloads[0]))}},
  };
  for (const auto& c : cases) {
    auto plan = std::make_shared<pl::PatchPlan>();
    plan->chunk_entries = {c.entry};
    // One slice at offset 0 that consists of the single entry.
    plan->slice_plans = {{0, c.entry.size, 0, 1}};
    plan->download_chunk_ids = {std::uint64_t(r.downloads[0])};
    plan->file_plans.push_back({.path_id = kTargetId, .slice_count = 1});
    ex::PatchExecutor executor({}, r.rig->events, r.cache);
    auto ctx = r.set_up(executor, plan);
    auto file = r.open_target();
    auto done = run_on(r.io, ex::execute_slice_plan(executor, *ctx, {"target.bin", plan->file_plans[0],
                                                                     plan->slice_plans[0], file, kVersion}));
    ASSERT_FALSE(done);
    auto chain = done.error().chain();
    // Compares just the leading part of the chain, so deeper causes may follow. Taking the smaller
    // size keeps a chain that is too short from being padded with empty strings.
    chain.resize(std::min(chain.size(), c.chain.size()));
    EXPECT_EQ(chain, c.chain);
    // Neither failure may touch the rows, which also lets the second case start from the same
    // state as the first.
    EXPECT_EQ(r.rows_of(kTargetId), r.target_rows());
  }
}

}  // namespace
