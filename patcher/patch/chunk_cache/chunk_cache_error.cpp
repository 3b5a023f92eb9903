/*
 * Turns a chunk cache error into text in two forms: a sentence for people and a structured dump
 * for diagnosis. Both visit the same variant, `value`, and choose the format by the alternative it
 * holds. Errors that wrap a source pass the call down in the same form, so a message nests message
 * text and a dump nests dump text. Nothing here changes the error, so the calls may come in any
 * order.
 */
#include "patcher/patch/chunk_cache/chunk_cache_error.hpp"

#include <fmt/format.h>

#include "patcher/patch/error/cause_text.hpp"
#include "patcher/patch/error/debug_format.hpp"
#include "runtime/overloaded.hpp"

namespace patcher::patch {

using debug_format::quote;
using runtime::Overloaded;

// The source's text is put inline after the last colon, so one line tells the whole failure. The
// context of `TaskCancelled` follows the word "while" and has to read on from it.
std::string PatchChunkCacheError::to_string() const {
  using namespace cache_error;
  // There is no catch-all lambda: a new alternative in the variant stops compiling until it gets a
  // branch here and in `debug_string`.
  return std::visit(
      Overloaded{
          [](const CreateCacheDirectory& e) {
            return fmt::format("Failed to create cache directory {}: {}", e.path.string(), e.source.to_string());
          },
          [](const CreateCacheFile& e) {
            return fmt::format("Failed to create cache file in {}: {}", e.path.string(), e.source.to_string());
          },
          [](const StorageRead& e) {
            return fmt::format("Chunk cache read failed at offset {} (len {}): {}", e.offset, e.len,
                               e.source.to_string());
          },
          [](const StorageWrite& e) {
            return fmt::format("Chunk cache write failed at offset {} (len {}): {}", e.offset, e.len,
                               e.source.to_string());
          },
          [](const StorageFlush& e) { return fmt::format("Chunk cache flush failed: {}", e.source.to_string()); },
          [](const TaskCancelled& e) { return fmt::format("Chunk cache task cancelled while {}", e.context); },
          [](const EntryMissing& e) { return fmt::format("Chunk cache entry missing for {:016X}", e.chunk_id); },
          [](const EntryTooLarge& e) {
            return fmt::format("Chunk cache entry too large: {} bytes exceeds max {}", e.requested, e.max);
          },
          [](const CacheFull& e) {
            return fmt::format("Chunk cache full: requested {} bytes, available {}", e.requested, e.available);
          },
      },
      value);
}

// Chunk ids are decimal here but padded hexadecimal in `to_string`: id 255 gives `255` here and
// `00000000000000FF` there.
std::string PatchChunkCacheError::debug_string() const {
  using namespace cache_error;
  return std::visit(
      Overloaded{
          [](const CreateCacheDirectory& e) {
            // Doubled braces are fmt's escape for one literal brace; a single one would open a
            // replacement field.
            return fmt::format("CreateCacheDirectory {{ path: {}, source: {} }}", debug_format::quote_path(e.path),
                               e.source.debug_string());
          },
          [](const CreateCacheFile& e) {
            return fmt::format("CreateCacheFile {{ path: {}, source: {} }}", debug_format::quote_path(e.path), e.source.debug_string());
          },
          [](const StorageRead& e) {
            return fmt::format("StorageRead {{ offset: {}, len: {}, source: {} }}", e.offset, e.len,
                               e.source.debug_string());
          },
          [](const StorageWrite& e) {
            return fmt::format("StorageWrite {{ offset: {}, len: {}, source: {} }}", e.offset, e.len,
                               e.source.debug_string());
          },
          [](const StorageFlush& e) { return fmt::format("StorageFlush {{ source: {} }}", e.source.debug_string()); },
          [](const TaskCancelled& e) { return fmt::format("TaskCancelled {{ context: {} }}", quote(e.context)); },
          [](const EntryMissing& e) { return fmt::format("EntryMissing {{ chunk_id: {} }}", e.chunk_id); },
          [](const EntryTooLarge& e) {
            // With requested 10 and max 8 this gives `EntryTooLarge { requested: 10, max: 8 }`.
            return fmt::format("EntryTooLarge {{ requested: {}, max: {} }}", e.requested, e.max);
          },
          [](const CacheFull& e) {
            return fmt::format("CacheFull {{ requested: {}, available: {} }}", e.requested, e.available);
          },
      },
      value);
}

std::optional<std::string> PatchChunkCacheError::cause() const { return cause_text(value); }

}  // namespace patcher::patch
