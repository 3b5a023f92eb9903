#pragma once
// The installation most tests work on: the launcher's folder and the
// installing user's account.

#include <string>

#include "stepwell/engine/journal.hpp"

namespace stepwell::testing {

inline constexpr const char* kDir = "C:\\Games\\Launcher";
inline constexpr const char* kSid = "S-1-5-21-1-2-3-1001";
// Its migration folder as the case-folding file system keys it.
inline const std::string kFolderKey = "C:\\GAMES\\LAUNCHER\\.ORVALINDE-MIGRATION";

inline Installation installation() {
  Installation i;
  i.directory = kDir;
  i.context.sid = kSid;
  i.context.directory = kDir;
  return i;
}

}  // namespace stepwell::testing
