/*
 * Turns an error value into display text, debug text, a cause chain or a copy, largely by visiting
 * its variant. A context layer owns its inner error through a Box, so errors form a linked list
 * that source() steps along and that chain() and without_context() walk. The visits in
 * to_string(), debug_string() and clone() have no catch-all, so a new alternative fails to compile
 * there until it is handled. The visit in chain() has one and would accept the new alternative
 * without adding a cause.
 */
#include "patcher/patch/error/patcher_error.hpp"

#include <fmt/format.h>

#include "patcher/patch/error/debug_format.hpp"
#include "runtime/overloaded.hpp"

namespace patcher::patch {

using debug_format::quote;

namespace {
using runtime::Overloaded;

// Rebuilds the I/O error from its parts. A nonzero OS code is enough to recreate it; an error
// without one keeps its kind and its rendered text instead.
IoError copy_io(const IoError& e) {
  if (e.raw_os_error != 0) return IoError::from_errno(e.raw_os_error);
  return IoError::custom(e.kind, e.to_string());
}
}  // namespace

PatcherError::PatcherError(PatcherError&&) noexcept = default;
PatcherError& PatcherError::operator=(PatcherError&&) noexcept = default;
PatcherError::~PatcherError() = default;

// Consumes the inner error: it is moved into a fresh heap allocation that the new layer alone
// owns. The returned struct becomes a PatcherError through the implicit variant constructor.
PatcherError PatcherError::with_context(std::string context, PatcherError inner) {
  return WithContext{std::move(context), Box<PatcherError>(std::move(inner))};
}

// Describes this layer alone. Io, WindowsFileAccess, Http and Sqlite give a fixed phrase, and the
// wrapped error's own text shows up as a later entry of chain(). WithContext likewise gives its
// sentence without the inner error.
std::string PatcherError::to_string() const {
  using P = PatcherError;
  return std::visit(Overloaded{
                        [](const P::Io&) -> std::string { return "IO error"; },
                        [](const P::WindowsFileAccess&) -> std::string { return "Windows file access denied"; },
                        [](const P::Http&) -> std::string { return "HTTP error"; },
                        [](const P::Download& e) { return e.error.to_string(); },
                        [](const P::Sqlite&) -> std::string { return "SQLite metadata error"; },
                        [](const P::ChunkCache& e) { return e.error.to_string(); },
                        [](const P::PatchDatabase& e) { return e.error.to_string(); },
                        [](const P::PatchUpdater& e) { return e.error.to_string(); },
                        [](const P::PatchRepairer& e) { return e.error.to_string(); },
                        [](const P::PatchVerifier& e) { return e.error.to_string(); },
                        [](const P::Manifest& e) { return "Manifest error: " + e.message; },
                        [](const P::InvalidData& e) { return "Invalid data: " + e.message; },
                        [](const P::ChunkVerification& e) { return "Chunk verification failed: " + e.message; },
                        [](const P::Decompression& e) { return "Decompression error: " + e.message; },
                        [](const P::Cancelled&) -> std::string { return "Operation cancelled"; },
                        [](const P::InvalidState& e) { return "Invalid state: " + e.message; },
                        [](const P::PathConflict& e) { return e.message; },
                        [](const P::Path& e) { return "Path error: " + e.message; },
                        [](const P::Sql& e) { return fmt::format("SQL error ({}): {}", e.code, e.message); },
                        [](const P::WithContext& e) { return e.context; },
                    },
                    value_);
}

// Names the alternative and prints its payload, so unlike to_string() it includes wrapped errors
// in full. Message texts go through quote, which keeps a quote or line break inside a message from
// blurring the structure.
std::string PatcherError::debug_string() const {
  using P = PatcherError;
  return std::visit(
      Overloaded{
          [](const P::Io& e) { return "Io(" + e.error.debug_string() + ")"; },
          [](const P::WindowsFileAccess& e) {
            return "WindowsFileAccess { info: " + e.info.debug_string() + ", source: " + e.source.debug_string() +
                   " }";
          },
          [](const P::Http& e) { return "Http(" + e.error.debug_string() + ")"; },
          [](const P::Download& e) { return "Download(" + e.error.debug_string() + ")"; },
          [](const P::Sqlite& e) { return "Sqlite(" + e.error.debug_string() + ")"; },
          [](const P::ChunkCache& e) { return "ChunkCache(" + e.error.debug_string() + ")"; },
          [](const P::PatchDatabase& e) { return "PatchDatabase(" + e.error.debug_string() + ")"; },
          [](const P::PatchUpdater& e) { return "PatchUpdater(" + e.error.debug_string() + ")"; },
          [](const P::PatchRepairer& e) { return "PatchRepairer(" + e.error.debug_string() + ")"; },
          [](const P::PatchVerifier& e) { return "PatchVerifier(" + e.error.debug_string() + ")"; },
          [](const P::Manifest& e) { return "Manifest(" + quote(e.message) + ")"; },
          [](const P::InvalidData& e) { return "InvalidData(" + quote(e.message) + ")"; },
          [](const P::ChunkVerification& e) { return "ChunkVerification(" + quote(e.message) + ")"; },
          [](const P::Decompression& e) { return "Decompression(" + quote(e.message) + ")"; },
          [](const P::Cancelled&) -> std::string { return "Cancelled"; },
          [](const P::InvalidState& e) { return "InvalidState(" + quote(e.message) + ")"; },
          [](const P::PathConflict& e) { return "PathConflict(" + quote(e.message) + ")"; },
          [](const P::Path& e) { return "Path(" + quote(e.message) + ")"; },
          [](const P::Sql& e) { return fmt::format("Sql {{ code: {}, message: {} }}", e.code, quote(e.message)); },
          [](const P::WithContext& e) {
            // Recurses into the inner error: context "a" around Cancelled prints as WithContext {
            // context: "a", source: Cancelled }.
            return "WithContext { context: " + quote(e.context) + ", source: " + e.source->debug_string() + " }";
          },
      },
      value_);
}

// The returned pointer is borrowed and must not outlive the error that owns it. Null means that no
// further PatcherError follows, though a library error may still lie below, which chain() picks up
// separately.
const PatcherError* PatcherError::source() const {
  if (auto* e = std::get_if<WithContext>(&value_)) return e->source.get();
  if (auto* e = std::get_if<PatchRepairer>(&value_)) return e->error.source();
  return nullptr;
}

// Collects one display text per layer, then at most one more for a library error under the last
// layer. Context "open" around an Io error gives three entries: "open", "IO error" and the I/O
// error's own text.
std::vector<std::string> PatcherError::chain() const {
  std::vector<std::string> out;
  const PatcherError* current = this;
  while (current != nullptr) {
    out.push_back(current->to_string());
    // The visit below is reached just by the layer that has no source, so a PatchRepairer or
    // context in the middle of the chain adds its display text and nothing else.
    if (const auto* next = current->source()) {
      current = next;
      continue;
    }
    // The last PatcherError may still carry a library error as its cause.
    std::optional<std::string> leaf = std::visit(
        Overloaded{
            [](const Io& e) -> std::optional<std::string> { return e.error.to_string(); },
            [](const WindowsFileAccess& e) -> std::optional<std::string> { return e.source.to_string(); },
            [](const Http& e) -> std::optional<std::string> { return e.error.to_string(); },
            [](const Sqlite& e) -> std::optional<std::string> { return e.error.to_string(); },
            [](const ChunkCache& e) { return e.error.cause(); },
            [](const PatchDatabase& e) { return e.error.cause(); },
            [](const auto&) -> std::optional<std::string> { return std::nullopt; },
        },
        current->value_);
    // Alternatives with a plain message, such as Manifest, already show it in to_string(), so the
    // catch-all yields no second entry for them.
    if (leaf) out.push_back(std::move(*leaf));
    current = nullptr;
  }
  return out;
}

// Returns this error itself when it has no context layer. It does not follow a PatchRepairer into
// its source(), so a repairer failure is returned as it stands. The reference points into what
// this error owns and must not outlive it.
const PatcherError& PatcherError::without_context() const {
  const PatcherError* current = this;
  while (const auto* e = std::get_if<WithContext>(&current->value_)) current = e->source.get();
  return *current;
}

// The copy keeps the display message but may change the alternative: Http becomes Download, while
// Sqlite, ChunkCache, PatchDatabase, PatchUpdater and PatchRepairer become InvalidState. Code that
// tests the alternative or reads source() and chain() can therefore get a different answer from a
// clone. For example, a Sqlite error with text "locked" turns into InvalidState, and its
// to_string() reads "Invalid state: SQLite error: locked". Context layers are kept and their inner
// errors cloned recursively.
PatcherError PatcherError::clone() const {
  using P = PatcherError;
  return std::visit(
      Overloaded{
          [](const P::Io& e) -> PatcherError { return P::Io{copy_io(e.error)}; },
          [](const P::WindowsFileAccess& e) -> PatcherError { return P::WindowsFileAccess{e.info, copy_io(e.source)}; },
          [](const P::Http& e) -> PatcherError {
            return P::Download{PatchDownloadError{download_failure::HttpRequest{e.error.to_string()}}};
          },
          [](const P::Download& e) -> PatcherError { return P::Download{e.error}; },
          [](const P::Sqlite& e) -> PatcherError { return P::InvalidState{"SQLite error: " + e.error.to_string()}; },
          [](const P::ChunkCache& e) -> PatcherError { return P::InvalidState{e.error.to_string()}; },
          [](const P::PatchDatabase& e) -> PatcherError { return P::InvalidState{e.error.to_string()}; },
          [](const P::PatchUpdater& e) -> PatcherError { return P::InvalidState{e.error.to_string()}; },
          [](const P::PatchRepairer& e) -> PatcherError { return P::InvalidState{e.error.to_string()}; },
          [](const P::PatchVerifier& e) -> PatcherError { return P::PatchVerifier{e.error}; },
          [](const P::Manifest& e) -> PatcherError { return e; },
          [](const P::InvalidData& e) -> PatcherError { return e; },
          [](const P::ChunkVerification& e) -> PatcherError { return e; },
          [](const P::Decompression& e) -> PatcherError { return e; },
          [](const P::Cancelled&) -> PatcherError { return P::Cancelled{}; },
          [](const P::InvalidState& e) -> PatcherError { return e; },
          [](const P::PathConflict& e) -> PatcherError { return e; },
          [](const P::Path& e) -> PatcherError { return e; },
          [](const P::Sql& e) -> PatcherError { return e; },
          [](const P::WithContext& e) -> PatcherError { return with_context(e.context, e.source->clone()); },
      },
      value_);
}

}  // namespace patcher::patch
