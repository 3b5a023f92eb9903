/*
 * Decides whether a product's game runs by turning the product into an executable path and
 * comparing that path with the executable link of each process under /proc. The coroutines resolve
 * the path first, then send the blocking scan to the pool, and finally compare the outcome with
 * the product's flag in the shared patch state. One caller answers from the flag when it is
 * already set and can only set it; the other scans whenever the path resolves and moves the flag
 * either way. Failures to resolve or scan are logged or swallowed here, not passed on to the
 * callers of those two.
 */
#include "duskline/game_launcher/running_game.hpp"

#include <charconv>
#include <system_error>

#include "duskline/errors/coded_error.hpp"
#include "duskline/game_launcher/safe_path.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/state/app_state.hpp"
#include "duskline/state/installs_file.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/ascii.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::game_launcher {

namespace fs = std::filesystem;
namespace lg = runtime::log;
using errors::AgentResult;

namespace {

lg::Field product_field(const runtime::Uuid& id) { return lg::Field("product_id", id.to_string()); }

// The path as the scan compares it: canonical when that works, without a
// leading extended-length prefix.
std::string comparable(const fs::path& p) {
  // The error_code form keeps a missing or unreadable file from throwing; the path is then
  // compared as it was given.
  std::error_code ec;
  auto canonical = fs::canonical(p, ec);
  std::string text = ec ? p.string() : canonical.string();
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

boost::asio::awaitable<std::optional<pid_t>> scan(runtime::BlockingPool& pool, fs::path exe) {
  // The path is moved into the task so that the pool thread owns its copy. The result has two
  // layers: the outer one says whether the task completed, the inner one whether a process was
  // found.
  auto found = co_await runtime::run_blocking(pool, runtime::CancellationToken{},
                                              [exe = std::move(exe)](const runtime::CancellationToken&) { return find_running_game(exe); });
  if (!found) co_return std::nullopt;  // a scan that did not complete counts as none
  co_return *found;
}

}  // namespace

boost::asio::awaitable<AgentResult<fs::path>> resolve_game_executable(std::shared_ptr<state::AppState> state,
                                                                      runtime::BlockingPool& pool, runtime::Uuid product_id) {
  const state::InstallsAccess access{{&pool, &platform::posix_file_system()}, &state->install_files_lock,
                                     platform::paths::native_flavour()};
  auto found = co_await state::load_install_metadata(access, state->data_root, product_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Two layers again: the check above handles a lookup that failed, this one a lookup that worked
  // and found no install.
  if (!*found)
    co_return std::unexpected(errors::CodedError{errors::ErrorCode::ProductNotInstalled,
                                                 "product " + product_id.to_string() + " is not installed", std::nullopt}
                                  .into_error());
  // The registry client is asked for the entry point first; the product detail is read only when
  // it has none, so a known product needs no such read here.
  auto entry_point = state->registry->entry_point(product_id);
  if (!entry_point) {
    auto detail = co_await registry_client::cached_get_product(state->registry, pool, product_id, false, {});
    if (!detail) co_return std::unexpected(std::move(detail.error()).with_context("fetching product entry point"));
    entry_point = detail->product.entry_point;
  }
  // An empty entry point names the root itself, a folder no process runs.
  if (entry_point->empty()) co_return fs::path((*found)->install_root);
  // With the root /games/a, "bin/game" gives /games/a/bin/game, while "../game" or "/bin/game" is
  // refused before any path is built.
  auto exe = join_inside((*found)->install_root, *entry_point);
  if (!exe)
    co_return std::unexpected(errors::CodedError{errors::ErrorCode::InvalidRequest,
                                                 "product " + product_id.to_string() + " has an entry_point outside the install root",
                                                 std::nullopt}
                                  .into_error());
  co_return std::move(*exe);
}

std::optional<pid_t> find_running_game(const fs::path& exe, const fs::path& proc) {
  // Computed once, before the loop. The kernel's exe link names the real file, so an install root
  // reached through a symbolic link would not match without being made canonical.
  const auto wanted = comparable(exe);
  auto& files = platform::posix_file_system();
  // Gives the empty result itself, so a list that cannot be opened and one that fails halfway end
  // the scan in the same way.
  auto cannot_query = [](const runtime::IoError& error) {
    lg::warn(kTarget, "cannot query running processes", {lg::Field("error", error.to_string())});
    return std::nullopt;
  };
  // Only the names of the process folders and one link each are read: the
  // scan runs before a patch is answered, over every process of the system.
  auto listing = files.list_names(proc);
  if (!listing) return cannot_query(listing.error());
  const auto prefix = proc.string() + "/";
  for (;;) {
    // Each step has three outcomes: an error, an empty entry at the end of the list, or a name to
    // test.
    auto entry = (*listing)->next();
    if (!entry) return cannot_query(entry.error());
    if (!*entry) return std::nullopt;
    const auto& name = (*entry)->name;
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Both tests are needed because from_chars stops at the first non-digit without an error:
    // "self" fails to parse, "12ab" parses as 12 but ends early, and only a name like "4242"
    // passes whole.
    if (parsed != std::errc{} || end != name.data() + name.size()) continue;
    const auto target = files.read_link(prefix + name + "/exe");
    if (!target) continue;  // another user's process, a kernel thread, or gone
    // The process's path is taken as the system reports it; only the
    // target was made canonical.
    if (runtime::ascii::equals_ci(*target, wanted)) return pid;
  }
}

boost::asio::awaitable<bool> is_game_running(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                             runtime::Uuid product_id) {
  auto& manager = *state->patch_state;
  // A set flag is the answer without a look at the processes, so it stays true after the game ends
  // until something else clears it.
  if (manager.snapshot(product_id.bytes).game_running) co_return true;
  auto exe = co_await resolve_game_executable(state, pool, product_id);
  if (!exe) {
    lg::debug(kTarget, "cannot resolve game exe for process scan: " + exe.error().alternate(), {product_field(product_id)});
    co_return false;
  }
  const auto pid = co_await scan(pool, std::move(*exe));
  if (!pid) co_return false;
  lg::info(kTarget, "detected running game process via path scan",
           {product_field(product_id), lg::Field("pid", std::to_string(*pid))});
  // Storing the find lets the next call return at the snapshot above instead of scanning again.
  manager.update_in_place(product_id.bytes, [](patch_state::ProductState& s) {
    s.game_running = true;
    s.game_ready = false;
    return true;
  });
  co_return true;
}

boost::asio::awaitable<void> sync_game_running(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                               runtime::Uuid product_id) {
  auto exe = co_await resolve_game_executable(state, pool, product_id);
  if (!exe) co_return;
  const auto pid = co_await scan(pool, std::move(*exe));
  auto& manager = *state->patch_state;
  // Read after both waits, so the scan is compared with the flag as it stands now and not as it
  // was before the scan began.
  const bool running = manager.snapshot(product_id.bytes).game_running;
  // Only a disagreement writes or logs: a pid with the flag clear sets it, no pid with the flag
  // set clears it. When they agree nothing happens, so repeated calls do not repeat the log line.
  if (pid && !running) {
    lg::info(kTarget, "detected externally launched game", {product_field(product_id), lg::Field("pid", std::to_string(*pid))});
    manager.update_in_place(product_id.bytes, [](patch_state::ProductState& s) {
      s.game_running = true;
      s.game_ready = false;
      return true;
    });
  } else if (!pid && running) {
    lg::info(kTarget, "externally launched game has exited", {product_field(product_id)});
    manager.update_in_place(product_id.bytes, [](patch_state::ProductState& s) {
      s.game_running = false;
      return true;
    });
  }
}

}  // namespace duskline::game_launcher
