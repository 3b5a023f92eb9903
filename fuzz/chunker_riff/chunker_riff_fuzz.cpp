// The RIFF front end over arbitrary bytes: it must end with chunks that tile
// what it covered, or with one error, and never read outside the range.
#include "fuzz/chunker_common/front_end_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return patcher_chunker::fuzz::run_front_end(data, size, 7, patcher_chunker::fuzz::Coverage::Tiles);
}
