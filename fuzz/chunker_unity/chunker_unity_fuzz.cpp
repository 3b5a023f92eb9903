// The Unity archive front end over arbitrary bytes: chunks stay inside the
// range and in order (it covers only the blocks), or it fails.
#include "fuzz/chunker_common/front_end_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return patcher_chunker::fuzz::run_front_end(data, size, 6, patcher_chunker::fuzz::Coverage::InOrder);
}
