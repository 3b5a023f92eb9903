#pragma once
// DatabaseOpenOptions: the per-open settings of every connection of a pool.

#include <cstdint>

#include "platform/file_system/file_system.hpp"

namespace patcher::patch::database {

struct DatabaseOpenOptions {
  std::uint32_t cache_size_bytes = 2'048'000;  // page-cache budget of the whole pool
  bool integrity_check = false;                // integrity and foreign-key check per new connection
  bool foreign_keys = false;                   // enforce foreign keys on the writer (readers always do)
  bool cell_size_check = false;
  std::uint8_t journal_mode = 1;  // 1 = truncate journal, anything else = write-ahead log (writer only)
  // Where the database file and its "-journal" and "-wal" siblings are
  // looked at and removed (SQLite opens them itself); outlives the database.
  platform::FileSystem* file_system = &platform::posix_file_system();
};

}  // namespace patcher::patch::database
