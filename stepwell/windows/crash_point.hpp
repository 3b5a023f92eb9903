#pragma once
// Test tooling: ends the process at its Nth changing call, file or registry
// alike, as a power cut would. The file system and the registry share one
// object, so the calls of a run have one numbering. A torn crash counts only
// the calls that write a buffer and lets the Nth put half of it on disk
// before the end.

namespace stepwell::windows {

// Owned by the entry for one run; the platform objects hold a pointer.
class CrashPoint {
 public:
  CrashPoint(long at, bool torn) : at_(at), torn_(torn) {}
  CrashPoint(const CrashPoint&) = delete;
  CrashPoint& operator=(const CrashPoint&) = delete;

  // Counts one changing call. At the Nth the process ends here; a torn
  // crash instead answers true, and the caller writes half its bytes and
  // calls end().
  bool step(bool writes_buffer);
  [[noreturn]] static void end();

 private:
  long at_;
  bool torn_;
  long calls_ = 0;
};

}  // namespace stepwell::windows
