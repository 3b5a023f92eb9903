#pragma once
// Before a byte range of an installed file is overwritten, cut off or
// deleted, the chunks in it that later reads of this plan take from the
// chunk cache are copied there. Each copied chunk is checked against its id
// first: the file may have changed since the database recorded it, and an
// unchecked chunk would reach other files as good.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/pipeline/file_io.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"

namespace patcher::patch::executor {

struct CacheRange {
  std::uint64_t path_id = 0;
  std::uint32_t chunk_ref_start = 0;  // the file's range of the plan's chunk_ref_records
  std::uint32_t chunk_ref_count = 0;
  std::uint64_t start = 0;  // [start, end) of the file's bytes about to be lost
  std::uint64_t end = 0;
  std::uint8_t chunking_version = 0;  // of the file's recorded chunks
};

// The range's rows and checked copies of the chunks that were to be cached
// when they were read. A slice reads them while its runs are still being
// read: its range is neither written nor re-recorded before the copy step,
// so both stay what the copy step itself would find. The copy step takes
// what is still to be cached from here and reads only the rest.
struct ExistingChunkCopies {
  struct Copy {
    std::int64_t id = 0;
    std::uint64_t position = 0;  // in `block`
  };
  std::vector<database::ChunkRow> rows;
  std::vector<Copy> copies;
  std::shared_ptr<SliceBuffer> block;
};

// Reads ahead for the range; none when nothing is to be copied from it
// (`chunk_ref_count` 0) or the read-ahead failed (the copy step then does
// all of it, so it reports what it meets itself).
boost::asio::awaitable<std::optional<ExistingChunkCopies>> read_existing_chunk_copies(const ExecutorContext& ctx,
                                                                                    std::shared_ptr<ExecutorFile> file,
                                                                                    CacheRange range);

boost::asio::awaitable<PatcherResult<void>> cache_existing_chunks(const PatchExecutor& executor,
                                                                  const ExecutorContext& ctx,
                                                                  std::shared_ptr<ExecutorFile> file,
                                                                  CacheRange range,
                                                                  std::optional<ExistingChunkCopies> ahead = {});

}  // namespace patcher::patch::executor
