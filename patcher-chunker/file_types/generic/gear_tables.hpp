#pragma once

#include <array>
#include <cstdint>

namespace patcher_chunker::file_types::generic {

using GearTable = std::array<std::uint32_t, 256>;

// Table of the masked rule (chunking versions 1 to 3).
const GearTable& masked_gear_table();
// Table of the threshold rule (version 4 and above): one zero-key AES round of
// each byte value, which is what lets the vector scanners use AES instructions.
const GearTable& threshold_gear_table();
// The same entries as a plain pointer, for code compiled for other vector units.
const std::uint32_t* threshold_gear_entries();

}  // namespace patcher_chunker::file_types::generic
