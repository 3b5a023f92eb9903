#include <malloc.h>

#include <iostream>

#include "patcher/tool/commands.hpp"

namespace {

// A patch frees much of what it allocates on its way (the manifest's
// buffers, the database rows, the scans' lists). With glibc's defaults,
// large blocks are mapped and unmapped one by one and freed memory at the
// top of a heap is handed back, so the next allocation's pages are faulted
// in anew: a second patch of a 20,000-file install faulted in about 13,000
// pages, some 30 ms of processor time. The tool runs once and ends: it keeps
// what it frees and takes large blocks from its heaps as well. (Fewer
// arenas, one per usable processor, faulted in fewer pages still but made a
// fresh install's threads wait for each other's allocations: about 15 %
// more time.)
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest threshold glibc takes
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
  CLI::App app{"patcher_tool: the patcher's developer command line"};
  app.require_subcommand(1);
  int exit_code = 0;
  patcher::tool::add_manifest_commands(app, exit_code);
  patcher::tool::add_db_commands(app, exit_code);
  patcher::tool::add_chunk_commands(app, exit_code);
  patcher::tool::add_operation_commands(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return exit_code;
}
