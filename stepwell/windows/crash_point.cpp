#include "stepwell/windows/crash_point.hpp"

#include <cstdlib>

namespace stepwell::windows {

bool CrashPoint::step(bool writes_buffer) {
  if (torn_ && !writes_buffer) return false;
  if (++calls_ != at_) return false;
  if (torn_) return true;
  end();
}

void CrashPoint::end() {
  // No destructors, no flushing of stdio: what is on disk now is all that remains.
  std::_Exit(99);
}

}  // namespace stepwell::windows
