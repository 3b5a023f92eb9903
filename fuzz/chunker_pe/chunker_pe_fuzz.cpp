// The PE front end over arbitrary bytes: its pieces tile the range or it fails.
#include "fuzz/chunker_common/front_end_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return patcher_chunker::fuzz::run_front_end(data, size, 3, patcher_chunker::fuzz::Coverage::Tiles);
}
