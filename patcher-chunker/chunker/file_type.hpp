#pragma once

#include <cstdint>

namespace patcher_chunker {

// The manifest's file-type code. Codes not listed here are chunked generically.
enum class PatchChunkerFileType : std::uint8_t {
  Generic = 0,
  UnrealPak = 1,
  PE = 3,
  ELF = 4,
  Macho = 5,
  Unity = 6,
  RIFF = 7,
  Wwise = 8,
  WwisePack = 9,
};

}  // namespace patcher_chunker
