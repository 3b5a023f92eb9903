/*
 * Holds the SQL that turns an empty SQLite file into a patch database, and the id that marks it as
 * one. The statements belong in one transaction: create the tables, refuse the file if another
 * migration is recorded, then record this one.
 */
#pragma once
// The patch database's file format: application id, schema and migration.

#include <cstdint>
#include <string_view>

namespace patcher::patch::database::schema {

// "ORVL" read as a little-endian 32-bit integer.
inline constexpr std::int32_t kApplicationId = 0x4C56524F;
inline constexpr std::string_view kMigrationVersion = "m20250111_000001_create_tables";

// IF NOT EXISTS allows a rerun but leaves an existing table as it is, whatever its columns. Chunks
// go with their files row only while foreign_keys is on for the connection.
inline constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS seaql_migrations ("
    "version varchar NOT NULL PRIMARY KEY, "
    "applied_at bigint NOT NULL);"
    "CREATE TABLE IF NOT EXISTS files ("
    "path_id integer NOT NULL PRIMARY KEY CHECK(path_id <> 0), "
    "path text NOT NULL CHECK(length(path) != 0), "
    "size bigint NOT NULL, "
    "timestamp bigint NOT NULL, "
    "permissions bigint NOT NULL, "
    "symlink text NOT NULL, "
    "chunking_version bigint NOT NULL, "
    "min_chunk_size bigint NOT NULL, "
    "chunk_size bigint NOT NULL, "
    "max_chunk_size bigint NOT NULL, "
    "type bigint NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chunks ("
    "path_id integer NOT NULL, "
    "offset bigint NOT NULL, "
    "id bigint NOT NULL CHECK(id <> 0), "
    "size bigint NOT NULL, "
    "PRIMARY KEY (path_id, offset), "
    "FOREIGN KEY (path_id) REFERENCES files(path_id) ON DELETE CASCADE"
    ") WITHOUT ROWID;";

inline constexpr std::string_view kCountOtherMigrations = "SELECT count(*) FROM seaql_migrations WHERE version != ?1";
// OR IGNORE keeps the first applied_at when the version is already recorded.
inline constexpr std::string_view kInsertMigration =
    "INSERT OR IGNORE INTO seaql_migrations(version,applied_at) VALUES(?1,unixepoch())";

}  // namespace patcher::patch::database::schema
