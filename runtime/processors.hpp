#pragma once
// How many processors this process may run on: those of its affinity mask
// where the system has one (a process pinned to a few cores, or one in a
// container limited to some, gets no more than those), else the machine's
// count; 0 when neither is known.

namespace runtime {

unsigned usable_processors();

}  // namespace runtime
