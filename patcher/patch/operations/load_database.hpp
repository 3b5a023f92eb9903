#pragma once
// The patch operation's database step: open the install's patch database for
// writing and, when allowed, recover from a file that cannot be opened by
// deleting it with its side files and creating a fresh one.

#include <utility>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/patch_database.hpp"

namespace patcher::patch::patcher {

// Exponential back-off between attempts of a file deletion.
struct RetryPolicy {
  std::chrono::milliseconds first_delay{500};
  double factor = 2.0;
  std::chrono::milliseconds max_delay{3000};
  int max_retries = 3;  // zero or less: no retries

  // The wait before retry number `retry` (0-based), or none when exhausted.
  std::optional<std::chrono::milliseconds> delay(int retry) const;
};

enum class DatabaseLoadEvent {
  Creating = 8,   // no file existed at the path
  Recreated = 9,  // the unusable file was deleted and is opened afresh
};

struct DatabaseLoadSettings {
  database::DatabaseOpenOptions options;
  RetryPolicy delete_retry;
  std::function<void(DatabaseLoadEvent, const std::string& path)> emit;  // may be empty
};

// Body of Patcher::LoadDatabase. An empty path opens an in-memory database.
boost::asio::awaitable<PatcherResult<std::shared_ptr<database::PatchDatabase>>> load_database(
    std::filesystem::path path, bool allow_recreate, const DatabaseLoadSettings& settings,
    runtime::BlockingPool& blocking, runtime::CancellationToken token);

}  // namespace patcher::patch::patcher
