/*
 * Checks, inside one savepoint, that the chunks of each file are well formed, do not overlap and
 * stay within the file. execute opens the savepoint and calls scan, which first asks
 * schema_supported whether the tables have the shape the fast merge relies on. If so, fast_path
 * walks files and chunks side by side in key order and answers only healthy or not. An unsupported
 * schema, an unhealthy row or force_exact leads to kExactQuery, which names the first issue of
 * each bad file. Errors and cancellation make execute roll the savepoint back.
 */
#include "patcher/patch/database/consistency_scan.hpp"

#include <optional>

#include "patcher/patch/database/read_operation.hpp"
#include "runtime/log.hpp"
#include "runtime/ascii.hpp"

namespace patcher::patch::database::consistency_scan {

namespace log = runtime::log;
using runtime::CancellationToken;

namespace {

constexpr std::string_view kSavepoint = "orv_chunk_consistency_scan";

// Overlap is tested first, so a chunk that both overlaps and passes the file end counts as 1. With
// a file of size 100 and chunks 0+60, 50+10 and 120+5, the second starts before 60 (kind 1) and
// the third lies past 100 (kind 2); only offset 50 is returned. A file with a bad size gives a
// single row with offset 0, as its chunks are left out of the classification. Chunks without a
// files row drop out at the join.
constexpr std::string_view kExactQuery = R"(
WITH ordered_chunks AS (
    SELECT
        path_id,
        offset,
        size,
        TYPEOF(path_id) = 'integer'
            AND TYPEOF(offset) = 'integer'
            AND TYPEOF(size) = 'integer' AS integer_metadata,
        LAG(offset + size) OVER (
            PARTITION BY path_id
            ORDER BY offset
        ) AS previous_end
    FROM chunks
),
classified_chunk_issues AS (
    SELECT
        files.path_id,
        chunks.offset,
        CASE
            WHEN integer_metadata
                AND chunks.offset >= 0
                AND previous_end IS NOT NULL
                AND chunks.offset < previous_end THEN 1
            WHEN NOT integer_metadata
                OR chunks.offset < 0
                OR chunks.size < 0 THEN 0
            WHEN chunks.offset > files.size
                OR chunks.size > files.size - chunks.offset THEN 2
            ELSE NULL
        END AS issue_kind
    FROM ordered_chunks AS chunks
    INNER JOIN files ON files.path_id = chunks.path_id
    WHERE TYPEOF(files.size) = 'integer' AND files.size >= 0
),
candidate_issues AS (
    SELECT path_id, 0 AS offset, 0 AS issue_kind
    FROM files
    WHERE TYPEOF(size) != 'integer' OR size < 0
    UNION ALL
    SELECT path_id, offset, issue_kind
    FROM classified_chunk_issues
    WHERE issue_kind IS NOT NULL
),
ranked_issues AS (
    SELECT
        path_id,
        offset,
        issue_kind,
        ROW_NUMBER() OVER (
            PARTITION BY path_id
            ORDER BY offset
        ) AS issue_ordinal
    FROM candidate_issues
)
SELECT path_id, CAST(offset AS INTEGER) AS offset, issue_kind
FROM ranked_issues
WHERE issue_ordinal = 1
ORDER BY path_id
)";

PatcherError sqlite(SqliteError e) { return PatcherError::Sqlite{std::move(e)}; }

bool iequals(std::string_view a, std::string_view b) { return runtime::ascii::equals_ci(a, b); }

std::int64_t int_or(const Statement& s, int column, std::int64_t fallback) {
  auto v = s.column_int64(column);
  return v ? *v : fallback;
}

// Steps every row of a cached PRAGMA; `visit` returns false to fail the gate.
template <class Visit>
PatcherResult<bool> each_row(Connection& c, std::string_view sql, Visit visit) {
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return std::unexpected(sqlite(std::move(stmt.error())));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite(std::move(row.error())));
    // Running out of rows is a pass, even when there were none, so callers that need a row to
    // exist keep their own record, as files_seen, matched and keys do.
    if (!*row) return true;
    if (!visit(*stmt)) return false;
  }
}

// pk is the 1-based place in the primary key, or 0 for a column outside it, as table_xinfo reports
// it.
struct Column {
  std::string_view name;
  std::int64_t pk;
  bool matched = false;
};

PatcherResult<bool> columns_match(Connection& c, std::string_view sql, std::vector<Column> expected) {
  auto ok = each_row(c, sql, [&](const Statement& s) {
    std::string name = s.column_text_or_null(1).value_or("");
    std::string type = s.column_text_or_null(2).value_or("");
    std::int64_t pk = int_or(s, 5, -1);
    std::int64_t hidden = int_or(s, 6, -1);
    for (auto& e : expected) {
      if (!iequals(name, e.name)) continue;
      bool integer = iequals(type, "integer");
      if (!(integer || iequals(type, "bigint")) || hidden != 0 || pk != e.pk) return false;
      // In SQLite only a key declared exactly INTEGER can alias the rowid; a bigint key gets a
      // separate index instead. The rule is applied to the path_id of both tables.
      if (e.name == "path_id" && !integer) return false;
      e.matched = true;
      return true;
    }
    // Other columns, such as the id of chunks, are fine unless they belong to the primary key,
    // which would change the row order.
    return pk == 0;
  });
  if (!ok || !*ok) return ok;
  // The callback sees only columns that exist, so a missing one shows up here.
  for (const auto& e : expected) {
    if (!e.matched) return false;
  }
  return true;
}

// False means the fast path cannot rely on the storage order or column types, not that the data is
// bad; the exact query then runs.
PatcherResult<bool> schema_supported(Connection& c) {
  bool files_seen = false, chunks_seen = false;
  auto tables = each_row(c, "PRAGMA table_list", [&](const Statement& s) {
    std::string schema = s.column_text_or_null(0).value_or("");
    std::string name = s.column_text_or_null(1).value_or("");
    bool is_files = iequals(name, "files"), is_chunks = iequals(name, "chunks");
    if (!is_files && !is_chunks) return true;
    // A temp table shadows main for unqualified names. The fast path reads main.files and
    // main.chunks while the exact query names no schema, so the two would look at different
    // tables.
    if (schema == "temp") return false;
    if (schema != "main") return true;
    if (s.column_text_or_null(2).value_or("") != "table") return false;
    // Column 4 is 1 for a WITHOUT ROWID table. chunks must be one, so that its rows lie in primary
    // key order, and files must be an ordinary table ordered by rowid.
    if (int_or(s, 4, -1) != (is_chunks ? 1 : 0)) return false;
    (is_files ? files_seen : chunks_seen) = true;
    return true;
  });
  if (!tables || !*tables) return tables;
  if (!files_seen || !chunks_seen) return false;
  auto files = columns_match(c, "PRAGMA main.table_xinfo('files')", {{"path_id", 1}, {"size", 0}});
  if (!files || !*files) return files;
  auto chunks = columns_match(c, "PRAGMA main.table_xinfo('chunks')", {{"path_id", 1}, {"offset", 2}, {"size", 0}});
  if (!chunks || !*chunks) return chunks;
  // A key that aliases the rowid has no index of its own. An entry of origin pk means path_id sits
  // in a separate index and the table is not stored in its order.
  auto index = each_row(c, "PRAGMA main.index_list('files')",
                        [](const Statement& s) { return s.column_text_or_null(3).value_or("") != "pk"; });
  if (!index || !*index) return index;
  int keys = 0;
  // SQLite answers index_xinfo under the table's own name for a WITHOUT ROWID table. Rows with key
  // flag 0 are the stored columns outside the key and are skipped; a third key column finds no
  // wanted name and fails.
  auto key = each_row(c, "PRAGMA main.index_xinfo('chunks')", [&](const Statement& s) {
    if (int_or(s, 5, 0) == 0) return true;
    auto name = s.column_text_or_null(2);
    auto coll = s.column_text_or_null(4);
    const char* want = keys == 0 ? "path_id" : keys == 1 ? "offset" : nullptr;
    bool good = want != nullptr && name && coll && int_or(s, 0, -1) == keys && iequals(*name, want) &&
                int_or(s, 3, -1) == 0 && iequals(*coll, "BINARY");
    ++keys;
    return good;
  });
  if (!key || !*key) return key;
  return keys == 2;
}

// Reading position in the ordered files rows. current is empty before the first advance and again
// after the last row.
struct FileCursor {
  Statement& stmt;
  std::int64_t read = 0;
  std::optional<std::int64_t> last_id;
  std::optional<std::pair<std::int64_t, std::int64_t>> current;  // (path_id, size)

  // False when a row is unhealthy; a cancellation or SQL error as an error.
  PatcherResult<bool> advance(const CancellationToken& token) {
    // Polled before rows 0, 256, 512 and so on, which bounds the delay of a cancellation without a
    // check on each row.
    if (read % 256 == 0 && token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    auto row = stmt.step();
    if (!row) return std::unexpected(sqlite(std::move(row.error())));
    if (!*row) {
      // The end of the table is a healthy outcome; callers tell it from a row by the empty
      // current.
      current.reset();
      return true;
    }
    ++read;
    auto id = stmt.column_int64(0);
    auto size = stmt.column_int64(1);
    if (!id || !size || *size < 0 || (last_id && *id <= *last_id)) return false;
    last_id = *id;
    current.emplace(*id, *size);
    return true;
  }
};

// Healthy: the number of chunk rows; unhealthy: nullopt.
// With `handoff`, the rows' ids are read along and the rows offered there
// once all of them have proved healthy; a row whose id is no integer stops
// the collecting (the planner's own read then reports it).
PatcherResult<std::optional<std::int64_t>> fast_path(Connection& c, const CancellationToken& token,
                                                    ChunkRowsHandoff* handoff) {
  auto files = c.prepare_cached("SELECT path_id, size FROM main.files ORDER BY path_id COLLATE BINARY");
  if (!files) return std::unexpected(sqlite(std::move(files.error())));
  // Asked once, because the answer picks the SQL text. If the read comes during the scan, offer
  // drops the rows.
  bool collect = handoff != nullptr && handoff->wanted();
  auto chunks = c.prepare_cached(
      collect ? "SELECT path_id, offset, size, id FROM main.chunks ORDER BY path_id COLLATE BINARY, offset COLLATE BINARY"
              : "SELECT path_id, offset, size FROM main.chunks ORDER BY path_id COLLATE BINARY, offset COLLATE BINARY");
  if (!chunks) return std::unexpected(sqlite(std::move(chunks.error())));
  std::vector<SourceChunkRow> rows;
  FileCursor cursor{*files, 0, std::nullopt, std::nullopt};
  std::optional<std::int64_t> unhealthy;  // an empty optional in the "healthy" slot
  auto advance = [&]() -> PatcherResult<bool> { return cursor.advance(token); };
  if (auto r = advance(); !r || !*r) return r ? PatcherResult<std::optional<std::int64_t>>(unhealthy) : std::unexpected(std::move(r.error()));
  std::int64_t count = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> previous;  // (path_id, offset)
  std::int64_t previous_end = 0;
  for (;;) {
    if (count % 256 == 0 && token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    auto row = chunks->step();
    if (!row) return std::unexpected(sqlite(std::move(row.error())));
    if (!*row) break;
    auto pid = chunks->column_int64(0), offset = chunks->column_int64(1), size = chunks->column_int64(2);
    if (!pid || !offset || !size) return unhealthy;
    // Skips files that have no chunks. With files 3, 5 and 9, a chunk of path 5 moves the cursor
    // from 3 to 5, while a chunk of path 4 also stops at 5, matches nothing and is counted as an
    // orphan without size checks.
    while (cursor.current && cursor.current->first < *pid) {
      auto r = advance();
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return unhealthy;
    }
    // This holds for orphans too. The exact query ignores them, so a bad orphan costs the slower
    // query but yields no issue.
    if (*offset < 0 || *size < 0) return unhealthy;
    if (previous) {
      // Keys must rise strictly: a repeated offset within one path fails, as does a path lower
      // than the one before.
      if (previous->first == *pid ? previous->second >= *offset : previous->first >= *pid) return unhealthy;
    }
    if (cursor.current && cursor.current->first == *pid) {
      std::int64_t file_size = cursor.current->second;
      // Subtracting avoids the overflow that offset + size could cause, and the first test keeps
      // the difference from going negative. In a file of 100, a chunk at 90 of size 20 fails
      // because 20 > 10.
      if (*offset > file_size || *size > file_size - *offset) return unhealthy;
      // Gaps and touching chunks pass. previous_end belongs to this path whenever the previous row
      // does, since both rows then matched the same file.
      if (previous && previous->first == *pid && *offset < previous_end) return unhealthy;
      previous_end = *offset + *size;
    }
    previous.emplace(*pid, *offset);
    ++count;
    if (collect) {
      if (auto id = chunks->column_int64(3); id) {
        rows.push_back({*pid, *offset, *id});
      } else {
        collect = false;
        rows = {};
      }
    }
  }
  // Files after the last chunk's path still need their sizes checked, and this must finish before
  // the rows are offered as healthy.
  while (cursor.current) {
    auto r = advance();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return unhealthy;
  }
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  if (collect) handoff->offer(std::move(rows));
  return std::optional<std::int64_t>(count);
}

SqliteResult<ChunkConsistencyIssue> decode_issue(const Statement& s) {
  auto pid = s.column_int64(0);
  if (!pid) return std::unexpected(std::move(pid.error()));
  auto offset = s.column_int64(1);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto kind = s.column_int64(2);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Checked before the cast, because the enum's underlying type would also hold a value such as 3
  // that names no kind.
  if (*kind < 0 || *kind > 2) return std::unexpected(SqliteError{SQLITE_MISMATCH, "invalid issue kind"});
  return ChunkConsistencyIssue{*pid, *offset, static_cast<ChunkConsistencyIssueKind>(*kind)};
}

PatcherResult<ChunkConsistencyScan> scan(Connection& c, const CancellationToken& token, Options options, Path* taken) {
  {
    // An outermost SAVEPOINT acts like a deferred BEGIN, so the snapshot starts with the first
    // read. Reading here puts the schema checks and both scan methods on the same snapshot.
    auto probe = query_int64(c, "SELECT EXISTS(SELECT 1 FROM main.sqlite_schema)");
    if (!probe) return std::unexpected(sqlite(std::move(probe.error())));
  }
  auto supported = schema_supported(c);
  if (!supported) return std::unexpected(std::move(supported.error()));
  Path path = *supported ? Path::Fast : Path::UnsupportedSchema;
  if (*supported && !options.force_exact) {
    auto fast = fast_path(c, token, options.chunk_rows);
    if (!fast) return std::unexpected(std::move(fast.error()));
    if (*fast) {
      log::debug(kTarget, "Healthy chunk metadata verified in database order", {log::field("chunk_count", **fast)});
      if (taken) *taken = Path::Fast;
      if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
      return ChunkConsistencyScan{{}, **fast};
    }
    path = Path::UnhealthyMetadata;
  } else if (*supported) {
    // A forced exact run reports the same path value, so UnhealthyMetadata alone does not prove
    // that a bad row was seen.
    path = Path::UnhealthyMetadata;
  }
  if (taken) *taken = path;
  log::debug(kTarget, "Using exact chunk consistency query",
             {log::field("reason", path == Path::UnsupportedSchema ? "unsupported_schema" : "unhealthy_metadata")});
  auto issues = read_operation::read(c, kExactQuery, {}, token, decode_issue);
  if (!issues) return std::unexpected(std::move(issues.error()));
  // The exact query returns only issues, so the total needs its own count.
  auto count = query_int64(c, "SELECT count(*) FROM chunks");
  if (!count) return std::unexpected(sqlite(std::move(count.error())));
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  return ChunkConsistencyScan{std::move(*issues), *count};
}

}  // namespace

PatcherResult<ChunkConsistencyScan> execute(Connection& connection, const CancellationToken& token, Options options,
                                            Path* taken) {
  log::Span span(log::Level::Info, kTarget, "execute");
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  std::string name(kSavepoint);
  if (auto r = connection.execute_batch("SAVEPOINT " + name); !r) return std::unexpected(sqlite(std::move(r.error())));
  auto result = scan(connection, token, options, taken);
  if (result) {
    if (auto r = connection.execute_batch("RELEASE " + name); r) {
      log::debug(kTarget, "Database consistency scan completed",
                 {log::field("chunk_count", result->chunk_count), log::field("issue_count", result->issues.size())});
      return result;
    } else {
      // A failed release replaces the scan's result with the error and goes on to the cleanup, as
      // the savepoint may still be open.
      result = std::unexpected(sqlite(std::move(r.error())));
    }
  }
  // ROLLBACK TO undoes the work but keeps the savepoint on the stack; the RELEASE after it removes
  // it.
  auto cleanup = [&] {
    auto a = connection.execute_batch("ROLLBACK TO " + name);
    if (!a) return a;
    return connection.execute_batch("RELEASE " + name);
  };
  // Cleanup is tried twice at most. Its first error is only logged, so the caller still gets the
  // error that ended the scan.
  if (auto first = cleanup(); !first) {
    (void)cleanup();
    log::error(kTarget, "Consistency scan savepoint cleanup failed", {log::field("cleanup", first.error().message)});
  }
  return result;
}

}  // namespace patcher::patch::database::consistency_scan
