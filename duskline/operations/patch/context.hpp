#pragma once
// What the foreground patch road runs with: the agent's shared state, the
// blocking pool its file work and registry calls run on, and the file
// system its state files are written through (the POSIX one in the agent;
// a fault-injecting one in tests). The pool and the file system outlive
// every task that holds the context.

#include <memory>

#include "duskline/state/app_state.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::operations::patch {

struct PatchContext {
  std::shared_ptr<state::AppState> state;
  runtime::BlockingPool* pool = nullptr;
  platform::FileSystem* files = &platform::posix_file_system();
};

}  // namespace duskline::operations::patch
