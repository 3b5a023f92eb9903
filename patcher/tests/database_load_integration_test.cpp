// Loading the install's database for a patch: creation, the in-memory case
// and the delete-and-recreate recovery with its retries.

#include "patcher/patch/operations/load_database.hpp"

#include "patcher/tests/database_test_support.hpp"

namespace patcher::patch::database::test {
namespace {

using patcher::DatabaseLoadEvent;

// Runs patcher::load_database against files that are absent, valid, broken or left with side
// files, and compares the outcome with a table. Each row builds its disk state, loads with a
// recording event callback and a cancellation token, checks the events, then either queries the
// opened database or compares the error chain. Side files are written after the database has been
// closed, so the load is what meets them. An empty path and the retry delays have tests of their
// own.
struct LoadCase {
  const char* name;
  std::string file_bytes;  // "-" = no file; "db" = a valid closed database
  std::string journal;     // bytes of a "-journal" file, "" = none
  bool wal_dir;            // a non-removable "-wal" (a non-empty folder)
  bool allow_recreate;
  bool cancelled;
  std::vector<std::string> expected_chain;  // empty = success
  std::vector<DatabaseLoadEvent> expected_events;
};

class LoadTest : public DatabaseTest {};

TEST_F(LoadTest, RecoversOrFailsAsAllowed) {
  // A SQLite file starts with a fixed header text, so a page of 'x' fails as soon as SQLite reads
  // it.
  const std::string garbage(4096, 'x');
  const std::vector<LoadCase> cases = {
      {"missing file is created", "-", "", false, true, false, {}, {DatabaseLoadEvent::Creating}},
      {"valid file opens", "db", "", false, true, false, {}, {}},
      {"broken file kept without recovery", garbage, "", false, false, false, {"SQLite metadata error"}, {}},
      {"broken file recreated", garbage, "", false, true, false, {}, {DatabaseLoadEvent::Recreated}},
      {"unclean shutdown recreated", "db", "journal bytes", false, true, false, {}, {DatabaseLoadEvent::Recreated}},
      {"undeletable wal", garbage, "", true, true, false, {"Error deleting database WAL file", "IO error"}, {}},
      {"cancelled during recovery", garbage, "", false, true, true, {"Error deleting database", "Operation cancelled"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = db_path(std::string(c.name) + ".db");
    if (c.file_bytes == "db") {
      close(open_write(path));
    } else if (c.file_bytes != "-") {
      testing_support::write_file(path, c.file_bytes);
    }
    if (!c.journal.empty()) testing_support::write_file(path.string() + "-journal", c.journal);
    // Writing a file below "-wal" turns that name into a folder with content, which a plain file
    // delete cannot remove.
    if (c.wal_dir) testing_support::write_file(path.string() + "-wal/inside", "x");

    std::vector<DatabaseLoadEvent> events;
    patcher::DatabaseLoadSettings settings;
    // The waits are 1, 2 and 4 ms and then the retries end, so the undeletable case gives up
    // quickly.
    settings.delete_retry = {std::chrono::milliseconds(1), 2.0, std::chrono::milliseconds(4), 3};
    settings.emit = [&](DatabaseLoadEvent e, const std::string& p) {
      EXPECT_EQ(p, path.string());
      events.push_back(e);
    };
    runtime::CancellationToken token;
    // The token is already cancelled when the load starts, yet the expected chain begins with the
    // deletion: the broken file is detected first and the cancellation surfaces in the recovery.
    if (c.cancelled) token.cancel();
    auto db = run(patcher::load_database(path, c.allow_recreate, settings, blocking, token));
    EXPECT_EQ(events, c.expected_events);
    if (c.expected_chain.empty()) {
      ASSERT_TRUE(db) << db.error().to_string();
      auto count = run(on_pool((*db)->pool(), [](Connection& conn) { return query(conn, "SELECT count(*) FROM files"); }));
      // The fallback of -1 keeps a failed query from passing as an empty table.
      EXPECT_EQ(count.value_or(-1), 0);
      run(PatchDatabase::close(std::move(**db)));
      EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
    } else {
      ASSERT_FALSE(db);
      auto chain = db.error().chain();
      // Compares just the leading entries, because deeper ones may carry system text. A chain
      // shorter than expected keeps its length and still fails the comparison.
      chain.resize(std::min(chain.size(), c.expected_chain.size()));
      EXPECT_EQ(chain, c.expected_chain);
      if (!c.allow_recreate) {
        EXPECT_EQ(testing_support::read_file(path), c.file_bytes);
      }
    }
  }
}

TEST_F(LoadTest, EmptyPathOpensMemoryWithoutEvents) {
  bool emitted = false;
  patcher::DatabaseLoadSettings settings;
  settings.emit = [&](DatabaseLoadEvent, const std::string&) { emitted = true; };
  auto db = run(patcher::load_database("", true, settings, blocking, {}));
  ASSERT_TRUE(db);
  EXPECT_TRUE((*db)->is_memory());
  EXPECT_FALSE(emitted);
  run(PatchDatabase::close(std::move(**db)));
}

TEST(RetryPolicy, DelaysGrowToTheCapAndStop) {
  patcher::RetryPolicy policy;  // 0.5 s, x2, at most 3 s, 3 retries
  EXPECT_EQ(policy.delay(0), std::chrono::milliseconds(500));
  EXPECT_EQ(policy.delay(1), std::chrono::milliseconds(1000));
  EXPECT_EQ(policy.delay(2), std::chrono::milliseconds(2000));
  EXPECT_EQ(policy.delay(3), std::nullopt);
  policy.max_retries = 10;
  // Doubling alone would give 0.5 s * 2^5 = 16 s here; the cap brings it down to 3 s.
  EXPECT_EQ(policy.delay(5), std::chrono::milliseconds(3000));
  policy.max_retries = 0;
  EXPECT_EQ(policy.delay(0), std::nullopt);
}

}  // namespace
}  // namespace patcher::patch::database::test
