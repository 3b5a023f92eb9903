#pragma once
// An agent state for the patch road's tests: a data root of its own, the
// registry client on a given URL (quick retries), the patch state manager
// listening to the patcher's emitter, and a worker over a given patcher
// (the real one by default, with the given manifest key). Declare the
// io_context before anything that holds this state.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "duskline/patcher_worker/command.hpp"
#include "duskline/patcher_worker/real/real_patcher.hpp"
#include "duskline/state/app_state.hpp"

namespace agent_fixture {

struct Options {
  std::string registry_url = "http://127.0.0.1:9";
  std::optional<std::filesystem::path> manifest_public_key;  // the DER file
  // None: the real patcher with manifest_public_key.
  std::shared_ptr<duskline::patcher_worker::PatcherBackend> patcher;
  // With the real patcher: what the worker drives instead, made around it.
  std::function<std::shared_ptr<duskline::patcher_worker::PatcherBackend>(std::shared_ptr<duskline::patcher_worker::RealPatcher>)>
      wrap;
  std::string registry_token = "tok";
};

std::shared_ptr<duskline::state::AppState> make_app_state(const std::filesystem::path& data_root,
                                                         boost::asio::any_io_executor executor, Options options);

}  // namespace agent_fixture
