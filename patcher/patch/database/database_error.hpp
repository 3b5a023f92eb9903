#pragma once
// The patch database's errors (PatchDatabaseError) and the SQLite failure
// they carry, with their fixed display texts. They travel inside
// PatcherError (error/patcher_error.hpp), which shows them transparently; a
// variant is a small struct, the enumeration a std::variant of them in
// declaration order. Compiled into the error library (orv_patcher_error), so
// that every library that passes a PatcherError on can show it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/io_error.hpp"

namespace patcher::patch {

using runtime::IoError;

// An SQLite failure: the (extended) result code and the library's message.
struct SqliteError {
  int code = 0;
  std::string message;
  std::string to_string() const { return message; }
  std::string debug_string() const;
};

namespace db_error {
struct EmptyFilename {};
struct RelativePath {};
struct InvalidApplicationId { std::uint32_t id; };
struct OpenFailed { SqliteError source; };
struct FileNotFound {};
struct PragmaFailed { std::string pragma; SqliteError source; };
struct PragmaReadFailed { std::string pragma; SqliteError source; };
struct CreateTablesFailed { SqliteError source; };
struct UncleanShutdown { std::uint64_t size; std::uint64_t timestamp; };
struct ReadFileFailed { SqliteError source; };
struct ReadChunkFailed { SqliteError source; };
struct QueryCancelled {};
struct ConfigureQueryCancellationFailed { SqliteError source; };
struct WriteFileFailed { SqliteError source; };
struct WriteChunkFailed { std::int64_t chunk_id; std::int64_t path_id; SqliteError source; };
struct PurgeReadonly {};
struct PurgeUnowned {};
struct DeleteFileFailed { IoError source; };
struct ConfigureFailed { SqliteError source; };
}  // namespace db_error

struct PatchDatabaseError {
  using Value = std::variant<db_error::EmptyFilename, db_error::RelativePath, db_error::InvalidApplicationId,
                             db_error::OpenFailed, db_error::FileNotFound, db_error::PragmaFailed,
                             db_error::PragmaReadFailed, db_error::CreateTablesFailed, db_error::UncleanShutdown,
                             db_error::ReadFileFailed, db_error::ReadChunkFailed, db_error::QueryCancelled,
                             db_error::ConfigureQueryCancellationFailed, db_error::WriteFileFailed,
                             db_error::WriteChunkFailed, db_error::PurgeReadonly, db_error::PurgeUnowned,
                             db_error::DeleteFileFailed, db_error::ConfigureFailed>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
  // The display text of the inner SQLite or I/O error, if the variant has one.
  std::optional<std::string> cause() const;
};

}  // namespace patcher::patch
