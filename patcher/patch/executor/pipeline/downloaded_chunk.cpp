/*
 * Reports one copied chunk twice, to the event handlers and then to the debug log, with its signed
 * id recast as unsigned: -1 prints as FFFFFFFFFFFFFFFF.
 */
#include "patcher/patch/executor/pipeline/downloaded_chunk.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace patcher::patch::executor {

void notify_downloaded_chunk_read(const events::EventEmitter& emitter, std::int64_t chunk_id, std::int32_t size) {
  emitter.emit(events::event::DownloadedChunkRead{std::uint64_t(chunk_id), std::uint32_t(size)});
  runtime::log::debug(kReadExistingTarget,
                      fmt::format("Read {}-byte downloaded chunk {:016X}", size, std::uint64_t(chunk_id)));
}

}  // namespace patcher::patch::executor
