#include "patcher-chunker/file_types/generic/vector_scan.hpp"

// Until the vector scanners land every level covers nothing and the scalar loop
// does the whole scan, which gives the same cuts.
namespace patcher_chunker::file_types::generic {

ScanResult scan_4_lanes(const std::uint8_t*, std::size_t pos, std::size_t, std::uint32_t hash, std::uint32_t,
                        std::size_t) {
  return {false, pos, hash};
}
ScanResult scan_8_lanes(const std::uint8_t*, std::size_t pos, std::size_t, std::uint32_t hash, std::uint32_t,
                        std::size_t) {
  return {false, pos, hash};
}
ScanResult scan_16_lanes(const std::uint8_t*, std::size_t pos, std::size_t, std::uint32_t hash, std::uint32_t,
                         std::size_t) {
  return {false, pos, hash};
}

}  // namespace patcher_chunker::file_types::generic
