#pragma once
// Tells every handler that a downloaded chunk was copied into a slice.

#include <cstdint>

#include "patcher/patch/events/event_emitter.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kReadExistingTarget = "patcher::patch::executor::pipeline::read_existing";

// Emits DownloadedChunkRead, then logs "Read {size}-byte downloaded chunk {id:016X}".
void notify_downloaded_chunk_read(const events::EventEmitter& emitter, std::int64_t chunk_id, std::int32_t size);

}  // namespace patcher::patch::executor
