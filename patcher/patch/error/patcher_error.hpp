#pragma once
// PatcherError: the one error every patcher operation ends with. Component
// errors (database, chunk cache, updater, repairer, verifier) are wrapped
// transparently; WithContext puts a sentence of context in front of an inner
// error. Values are move-only; clone() makes the independent copy that hands
// one failure to many waiters.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "patcher/patch/error/box.hpp"
#include "patcher/patch/error/component_errors.hpp"

namespace patcher::patch {

class PatcherError {
 public:
  struct Io { IoError error; };
  struct WindowsFileAccess { WindowsFileAccessErrorInfo info; IoError source; };
  struct Http { HttpClientError error; };
  struct Download { PatchDownloadError error; };
  struct Sqlite { SqliteError error; };
  struct ChunkCache { PatchChunkCacheError error; };
  struct PatchDatabase { PatchDatabaseError error; };
  struct PatchUpdater { PatchUpdaterError error; };
  struct PatchRepairer { PatchRepairerError error; };
  struct PatchVerifier { PatchVerifierError error; };
  struct Manifest { std::string message; };
  struct InvalidData { std::string message; };
  struct ChunkVerification { std::string message; };
  struct Decompression { std::string message; };
  struct Cancelled {};
  struct InvalidState { std::string message; };
  struct PathConflict { std::string message; };
  struct Path { std::string message; };
  struct Sql { std::int32_t code; std::string message; };
  struct WithContext { std::string context; Box<PatcherError> source; };

  using Value = std::variant<Io, WindowsFileAccess, Http, Download, Sqlite, ChunkCache, PatchDatabase, PatchUpdater,
                             PatchRepairer, PatchVerifier, Manifest, InvalidData, ChunkVerification, Decompression,
                             Cancelled, InvalidState, PathConflict, Path, Sql, WithContext>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  PatcherError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct

  // Out of line: moving and destroying the variant visits every alternative,
  // and instantiating that in every file that passes an error along made up
  // a large part of the build's time.
  PatcherError(PatcherError&&) noexcept;
  PatcherError& operator=(PatcherError&&) noexcept;
  ~PatcherError();
  PatcherError(const PatcherError&) = delete;
  PatcherError& operator=(const PatcherError&) = delete;

  // Shorthands for the common variants.
  static PatcherError io(IoError e) { return Io{std::move(e)}; }
  static PatcherError cancelled() { return Cancelled{}; }
  static PatcherError invalid_data(std::string m) { return InvalidData{std::move(m)}; }
  static PatcherError invalid_state(std::string m) { return InvalidState{std::move(m)}; }
  static PatcherError manifest(std::string m) { return Manifest{std::move(m)}; }
  static PatcherError database(PatchDatabaseError::Value v) { return PatchDatabase{PatchDatabaseError{std::move(v)}}; }
  static PatcherError sqlite(int code, std::string m) { return Sqlite{SqliteError{code, std::move(m)}}; }

  // Wraps `inner` in a context layer.
  static PatcherError with_context(std::string context, PatcherError inner);
  PatcherError context(std::string context) && { return with_context(std::move(context), std::move(*this)); }

  const Value& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value_); }

  // The one-line display text.
  std::string to_string() const;
  // The structured debug form.
  std::string debug_string() const;
  // The next PatcherError in the chain (WithContext, and the repairer's
  // PurgeFailed/RebuildFailed), or null.
  const PatcherError* source() const;
  // Display texts of the whole cause chain, this error first.
  std::vector<std::string> chain() const;
  // The first error that is not a context layer.
  const PatcherError& without_context() const;

  PatcherError clone() const;

 private:
  Value value_;
};

template <class T>
using PatcherResult = std::expected<T, PatcherError>;

// Adds a context layer to the error of a result, keeping a success as is.
template <class T>
PatcherResult<T> with_context(PatcherResult<T> result, std::string context) {
  if (result) return result;
  return std::unexpected(PatcherError::with_context(std::move(context), std::move(result.error())));
}

}  // namespace patcher::patch
