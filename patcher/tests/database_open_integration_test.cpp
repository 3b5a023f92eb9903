// Opening the patch database file: what lands on disk (read back with the
// sqlite3 tool), the connection settings, the side-file rules and refusals.

#include <sys/stat.h>
#include <utime.h>

#include "patcher/tests/database_test_support.hpp"

namespace patcher::patch::database::test {
namespace {

using OpenTest = DatabaseTest;

// Opens patch database files in each mode and checks both what the connection reports and what is
// on disk. Most tests create a file with open_write, close it, alter it from outside with the
// sqlite3 tool or a planted side file, and then open it again through the entry point under test.
// Closing before altering matters, since the writer holds an exclusive lock and its close removes
// side files. The tables of cases pair a disk state with the expected settings, error text or
// leftover files.
TEST_F(OpenTest, NewFileCarriesApplicationIdSchemaAndMigration) {
  auto path = db_path();
  close(open_write(path));
  EXPECT_EQ(sqlite3(path, "PRAGMA application_id"), "1280725583");
  EXPECT_EQ(sqlite3(path, "SELECT version FROM seaql_migrations"), "m20250111_000001_create_tables");
  // The stamp is in whole seconds since the epoch; a minute of slack absorbs a slow run.
  EXPECT_EQ(sqlite3(path, "SELECT abs(applied_at - unixepoch()) < 60 FROM seaql_migrations"), "1");
  EXPECT_EQ(sqlite3(path, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name"),
            "chunks\nfiles\nseaql_migrations");
  // SQLite creates the sqlite_autoindex entries itself for key constraints, so they are left out
  // and the count covers explicitly created objects.
  EXPECT_EQ(sqlite3(path, "SELECT count(*) FROM sqlite_schema WHERE type IN ('index','view','trigger') "
                          "AND name NOT LIKE 'sqlite_autoindex%'"),
            "0");
  // The wr column is 1 for a WITHOUT ROWID table: chunks is stored by its primary key, files has
  // an ordinary rowid.
  EXPECT_EQ(sqlite3(path, "SELECT name, wr FROM pragma_table_list WHERE schema='main' AND name IN "
                          "('files','chunks') ORDER BY name"),
            "chunks|1\nfiles|0");
  // The cascade is declared in the schema but SQLite applies it only on connections with
  // foreign_keys on, which the writer has off.
  EXPECT_EQ(sqlite3(path, "SELECT \"table\", on_delete FROM pragma_foreign_key_list('chunks')"), "files|CASCADE");
  // The last number is the column's place in the primary key, 0 meaning outside it. The key is
  // therefore (path_id, offset), so a file has at most one chunk row per offset.
  EXPECT_EQ(sqlite3(path, "SELECT group_concat(name || ':' || type || ':' || pk, ',') FROM pragma_table_info('chunks')"),
            "path_id:INTEGER:1,offset:bigint:2,id:bigint:0,size:bigint:0");
  // Cleanly closed: no side file is left behind.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST_F(OpenTest, ReopeningKeepsTheMigrationRecord) {
  auto path = db_path();
  close(open_write(path));
  // A value no real run would write shows whether the second open touches the record: 42 must
  // survive, and a second row would change the output.
  sqlite3(path, "UPDATE seaql_migrations SET applied_at = 42");
  close(open_write(path));
  EXPECT_EQ(sqlite3(path, "SELECT version || '@' || applied_at FROM seaql_migrations"),
            "m20250111_000001_create_tables@42");
}

struct PragmaCase {
  const char* name;
  bool writable;
  std::uint32_t cache_bytes;
  std::vector<std::pair<std::string, std::string>> expected;  // PRAGMA -> value
};

// These settings belong to a connection, so they are asked through the pool and not with the
// sqlite3 tool. SQLite reports a cache limit in KiB as a negative number: 2048000 / 1024 gives
// -2000 for the writer's single slot, while the reader's two slots share the budget at -1000 each.
// A budget of 1023 bytes rounds down to 0.
TEST_F(OpenTest, ConnectionSettingsFollowTheMode) {
  const std::vector<PragmaCase> cases = {
      {"writer", true, 2'048'000,
       {{"cache_size", "-2000"}, {"foreign_keys", "0"}, {"locking_mode", "exclusive"}, {"temp_store", "2"},
        {"journal_mode", "truncate"}, {"synchronous", "0"}, {"cell_size_check", "0"}}},
      {"reader", false, 2'048'000,
       {{"cache_size", "-1000"}, {"foreign_keys", "1"}, {"locking_mode", "normal"}, {"temp_store", "1"}}},
      {"tiny budget", true, 1023, {{"cache_size", "0"}}},
  };
  auto path = db_path();
  close(open_write(path));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseOpenOptions options;
    options.cache_size_bytes = c.cache_bytes;
    // Holds an error until one of the branches assigns it, so a skipped open could not look like a
    // success.
    PatcherResult<PatchDatabase> db = std::unexpected(PatcherError::cancelled());
    if (c.writable) {
      db = run(PatchDatabase::OpenWrite(path, options, true, blocking));
    } else {
      db = run(patch_database::open(path, options, true, false, blocking));
    }
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(db->pool().slot_count(), c.writable ? 1u : 2u);
    for (const auto& [pragma, value] : c.expected) {
      auto got = run(on_pool(db->pool(), [p = pragma](Connection& conn) { return query_text(conn, "PRAGMA " + p); }));
      ASSERT_TRUE(got) << pragma;
      EXPECT_EQ(*got, value) << pragma;
    }
    close(std::move(*db));
  }
}

struct RefusalCase {
  const char* name;
  std::string path;  // "{dir}" is replaced by the temp folder
  bool writable;
  std::string setup_sql;  // run with sqlite3 on the file before opening ("" = no file)
  std::string expected;   // display text of the innermost error
};

// The checks run in order: path, existence, application id, migration. An id of 0 stops a reader,
// but a writer takes it as a file still to be initialised, which is how the last case gets as far
// as its unknown migration record.
TEST_F(OpenTest, RefusesWhatItCannotOpen) {
  const std::vector<RefusalCase> cases = {
      {"empty path", "", true, "", "Empty filename"},
      {"relative path", "patch.db", true, "", "Relative paths not supported"},
      {"missing file for reading", "{dir}/absent.db", false, "", "File does not exist"},
      {"uninitialised file for reading", "{dir}/zero.db", false, "CREATE TABLE t(x)", "Invalid application ID: 0"},
      {"foreign file for writing", "{dir}/one.db", true, "PRAGMA application_id=1", "Invalid application ID: 1"},
      {"foreign file for reading", "{dir}/one_r.db", false, "PRAGMA application_id=1", "Invalid application ID: 1"},
      {"other migration", "{dir}/mig.db", true,
       "CREATE TABLE seaql_migrations(version varchar NOT NULL PRIMARY KEY, applied_at bigint NOT NULL);"
       "INSERT INTO seaql_migrations VALUES('m99999999_other', 1)",
       "Invalid data: Unknown local metadata migration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (auto pos = path.find("{dir}"); pos != std::string::npos) path.replace(pos, 5, dir.path().string());
    // The sqlite3 tool creates the file when it is absent, so an empty setup is what leaves the
    // path without one.
    if (!c.setup_sql.empty()) sqlite3(path, c.setup_sql);
    auto db = run(patch_database::open(path, {}, true, c.writable, blocking));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().chain().front(), c.expected);
  }
  // A failed initialisation leaves the file uninitialised.
  EXPECT_EQ(sqlite3(dir / "mig.db", "PRAGMA application_id"), "0");
}

TEST_F(OpenTest, MemoryDatabaseNeedsNoFile) {
  // OpenRead turns an empty path into a writable in-memory database with the schema in place,
  // whereas patch_database::open refuses the same path with "Empty filename".
  auto db = run(PatchDatabase::OpenRead("", {}, blocking));
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE((*db)->writable());
  auto count = run(on_pool((*db)->pool(), [](Connection& c) { return query(c, "SELECT count(*) FROM files"); }));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  run(PatchDatabase::close(std::move(**db)));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Here check is the argument of patch_database::open that makes it look for side files, and opens
// is the expected result. The last field is looked at after the database has been closed again.
struct SideFileCase {
  const char* name;
  const char* suffix;
  std::size_t size;
  bool check;
  bool writable;
  bool opens;
  bool side_file_remains;
};

// With the check on, an empty journal is deleted and the open goes on, but a non-empty one is
// refused and kept. A write-ahead log is refused even at zero bytes, for writer and reader alike.
// Without the check the journal is neither reported nor removed.
TEST_F(OpenTest, SideFilesLeftByAnUncleanShutdown) {
  const std::vector<SideFileCase> cases = {
      {"empty journal is removed", "-journal", 0, true, true, true, false},
      {"non-empty journal", "-journal", 512, true, true, false, true},
      {"empty wal", "-wal", 0, true, true, false, true},
      {"wal refused by the check's reader", "-wal", 0, true, false, false, true},
      {"journal ignored without the check", "-journal", 512, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = db_path(std::string(c.name) + ".db");
    close(open_write(path));
    auto side = path.string() + c.suffix;
    testing_support::write_file(side, std::string(c.size, '\0'));
    // Fixes the access and modification times, because the error message quotes the side file's
    // timestamp.
    struct utimbuf times {1'700'000'000, 1'700'000'000};
    ASSERT_EQ(::utime(side.c_str(), &times), 0);
    auto db = run(patch_database::open(path, {}, c.check, c.writable, blocking));
    EXPECT_EQ(db.has_value(), c.opens);
    if (!db) {
      EXPECT_EQ(db.error().to_string(), fmt::format("The database wasn't closed cleanly because a journal with size {} "
                                                    "and timestamp 1700000000 exists",
                                                    c.size));
    } else {
      // Closes the pool alone. PatchDatabase's own close deletes the side files of a writable
      // database, which would spoil the check below.
      run(db->pool().close());
    }
    EXPECT_EQ(std::filesystem::exists(side), c.side_file_remains);
  }
}

TEST_F(OpenTest, OpenReadWrapsItsErrors) {
  auto db = run(PatchDatabase::OpenRead(dir / "absent.db", {}, blocking));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().chain(), (std::vector<std::string>{"Error loading patch database", "File does not exist"}));
}

TEST_F(OpenTest, IntegrityCheckFindsDanglingChunkRows) {
  auto path = db_path();
  close(open_write(path));
  // Chunk row for file 7, which has no files row. The sqlite3 tool normally leaves foreign keys
  // unenforced, so the insert is accepted and the damage is left for the integrity check to find.
  sqlite3(path, "INSERT INTO chunks VALUES(7, 0, 1, 10)");
  DatabaseOpenOptions options;
  options.integrity_check = true;
  auto db = run(PatchDatabase::OpenWrite(path, options, true, blocking));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "Invalid data: SQLite foreign key check failed");
}

TEST_F(OpenTest, CloseRemovesSideFilesOnlyForAWrittenFile) {
  auto path = db_path();
  close(open_write(path));
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writer" : "reader");
    auto db = run(patch_database::open(path, {}, false, writable, blocking));
    ASSERT_TRUE(db);
    // Planted after the open, so the close is the step that meets it: the writer deletes it and
    // the reader leaves it alone.
    testing_support::write_file(path.string() + "-wal", "x");
    close(std::move(*db));
    EXPECT_EQ(std::filesystem::exists(path.string() + "-wal"), !writable);
    // Clears what the reader left behind; after the writer there is nothing to remove, which is
    // not an error.
    std::filesystem::remove(path.string() + "-wal");
  }
}

struct ExistingCase {
  const char* name;
  const char* setup_sql;      // on a database made by open_write, when `made`
  bool made;
  const char* side_suffix;    // a side file written beside it, or null
  bool opens;
};

// OpenExisting takes only a database that a writable open leaves as it was;
// whatever it refuses it leaves byte for byte as it found it (or absent).
TEST_F(OpenTest, OpenExistingTakesOnlyASettledPatchDatabaseAndChangesNothing) {
  const std::vector<ExistingCase> cases = {
      {"settled patch database", "", true, nullptr, true},
      {"missing file", "", false, nullptr, false},
      {"foreign application id", "PRAGMA application_id=1", true, nullptr, false},
      {"uninitialised database", "CREATE TABLE t(x)", false, nullptr, false},
      {"write-ahead log mode", "PRAGMA journal_mode=wal", true, nullptr, false},
      {"journal beside it", "", true, "-journal", false},
      {"write-ahead log beside it", "", true, "-wal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = db_path(std::string(c.name) + ".db");
    if (c.made) close(open_write(path));
    // The write-ahead log mode is recorded in the file header, so it outlasts the tool's
    // connection and the next open sees it.
    if (*c.setup_sql != '\0') sqlite3(path, c.setup_sql);
    if (c.side_suffix) testing_support::write_file(path.string() + c.side_suffix, std::string(512, '\0'));
    const bool existed = std::filesystem::exists(path);
    // The snapshot is taken after the setup and the side file, so any later difference comes from
    // OpenExisting or the close.
    const std::string before = existed ? testing_support::read_file(path) : "";
    auto db = run(PatchDatabase::OpenExisting(path, {}, blocking));
    ASSERT_EQ(db.has_value(), c.opens);
    if (db) {
      EXPECT_TRUE(db->writable());
      auto rows = run(on_pool(db->pool(), [](Connection& conn) { return query(conn, "SELECT count(*) FROM chunks"); }));
      ASSERT_TRUE(rows);
      // Uses the close meant for a database that was not written to; the comparison below requires
      // that neither the open nor this close changes a byte.
      run(PatchDatabase::close_unwritten(std::move(*db)));
    }
    ASSERT_EQ(std::filesystem::exists(path), existed);
    if (existed) EXPECT_EQ(testing_support::read_file(path), before);
    // Nothing rolled back a journal, nothing made one.
    EXPECT_EQ(std::filesystem::exists(path.string() + "-journal"),
              c.side_suffix != nullptr && std::string(c.side_suffix) == "-journal");
  }
}

TEST_F(OpenTest, PurgeReplacesTheFileWithAnEmptyOne) {
  auto path = db_path();
  auto db = open_write(path);
  ASSERT_TRUE(run(on_pool(db.pool(), [](Connection& c) {
    return exec(c, "INSERT INTO files VALUES(1,'a',0,0,0,'',0,0,0,0,0)");
  })));
  ASSERT_TRUE(run(PatchDatabase::Purge(db, {})));
  // The same pool is queried after the purge: its connection must still work and find an empty
  // files table, so the schema has been put back.
  auto count = run(on_pool(db.pool(), [](Connection& c) { return query(c, "SELECT count(*) FROM files"); }));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  close(std::move(db));

  auto reader = run(patch_database::open(path, {}, true, false, blocking));
  ASSERT_TRUE(reader);
  // A reader is refused before anything is touched, and the database can still be closed normally
  // afterwards.
  auto refused = run(PatchDatabase::Purge(*reader, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Can't purge readonly database");
  close(std::move(*reader));
}

}  // namespace
}  // namespace patcher::patch::database::test
