#pragma once
// What the API's product operations run with: the agent's shared state, the
// blocking pool their file work and registry calls run on, the file system
// the install's files are reached through (the POSIX one in the agent; a
// fault-injecting one in tests) and the environment lookup for the folders
// it names. The pool and the file system outlive every call.

#include <memory>

#include "duskline/state/app_state.hpp"
#include "duskline/state/installs_file.hpp"
#include "platform/environment.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::operations {

struct OperationContext {
  std::shared_ptr<state::AppState> state;
  runtime::BlockingPool* pool = nullptr;
  platform::FileSystem* fs = &platform::posix_file_system();
  platform::EnvLookup env;

  install_metadata::FileAccess files() const { return {pool, fs}; }
  state::InstallsAccess installs() const { return {files(), &state->install_files_lock, platform::paths::native_flavour()}; }
};

}  // namespace duskline::operations
