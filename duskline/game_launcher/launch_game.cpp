/*
 * Builds a game's command from install metadata and product detail, checks the executable and
 * starts it. build_game_command only assembles and validates; launch_game drives it, first looking
 * up the install root, then reading the detail, then running command and check together on the
 * blocking pool. The first step that fails ends the launch with its error. Nothing is spawned
 * until the paths have been joined inside the root and the executable was seen as a regular file.
 */
#include "duskline/game_launcher/launch_game.hpp"

#include <fmt/ranges.h>

#include "duskline/errors/blocking_task.hpp"
#include "duskline/errors/coded_error.hpp"
#include "duskline/game_launcher/game_process.hpp"
#include "duskline/game_launcher/redact.hpp"
#include "duskline/game_launcher/running_game.hpp"
#include "duskline/game_launcher/safe_path.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/state/app_state.hpp"
#include "duskline/state/installs_file.hpp"
#include "platform/process_text.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::game_launcher {

namespace fs = std::filesystem;
namespace lg = runtime::log;
using errors::AgentError;
using errors::CodedError;
using errors::ErrorCode;

namespace {

AgentError invalid_request(std::string message) {
  return CodedError{ErrorCode::InvalidRequest, std::move(message), std::nullopt}.into_error();
}

// A failed status read counts as "not a regular file", so callers see no difference between a
// missing and an unreadable path.
bool is_regular_file(platform::FileSystem& files, const fs::path& path) {
  auto status = files.symlink_status(path);
  return status && status->kind == platform::EntryKind::File;
}

// Always yields a path: when neither file is there, the preferred name is returned and the missing
// project is left for the started program to meet. The preferred name also wins when both exist.
fs::path project_file(platform::FileSystem& files, const fs::path& root) {
  const auto bundle = root / "ProjectBundle";
  const auto preferred = bundle / "Orvalinde.uproject";
  if (is_regular_file(files, preferred)) return preferred;
  const auto other = bundle / "DED_Uvodud.uproject";
  if (is_regular_file(files, other)) return other;
  return preferred;
}

std::string text(const fs::path& p) { return platform::utf8_lossy(p.string()); }

}  // namespace

errors::AgentResult<GameCommand> build_game_command(platform::FileSystem& files, const fs::path& root,
                                                    const registry_client::ProductDetail& detail,
                                                    std::vector<std::string> extra_args) {
  const auto& product = detail.product;
  const auto id = product.id.to_string();
  // An empty entry_point is caught before the join so that it gets its own message instead of the
  // one about leaving the root.
  if (product.entry_point.empty()) return std::unexpected(invalid_request("product " + id + " has no entry_point configured"));
  auto executable = join_inside(root, product.entry_point);
  if (!executable) return std::unexpected(invalid_request("product " + id + " has an entry_point outside the install root"));
  auto working_directory = root;
  if (!product.working_directory.empty()) {
    auto joined = join_inside(root, product.working_directory);
    if (!joined)
      return std::unexpected(invalid_request("product " + id + " has a working_directory outside the install root"));
    working_directory = std::move(*joined);
  }
  // launch_args is copied because the detail is const here; the two paths are moved and must not
  // be read from the locals afterwards.
  GameCommand command{std::move(*executable), std::move(working_directory), detail.launch_args};
  // The order of appending is the order the game sees. With launch_args -a, the Editor profile and
  // an extra -b, the list is -a, the project file, -b.
  if (product.product_profile == registry_client::ProductProfile::Editor)
    command.args.push_back(text(project_file(files, root)));
  command.args.insert(command.args.end(), std::make_move_iterator(extra_args.begin()),
                      std::make_move_iterator(extra_args.end()));
  return command;
}

boost::asio::awaitable<errors::AgentResult<platform::process::Child>> launch_game(
    std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool, platform::FileSystem& files, runtime::Uuid product_id,
    std::vector<std::string> extra_args) {
  lg::Span span(lg::Level::Info, kTarget, "launch_game", {lg::Field("product_id", product_id.to_string())});
  const state::InstallsAccess access{{&pool, &files}, &state->install_files_lock, platform::paths::native_flavour()};
  auto found = co_await state::load_install_metadata(access, state->data_root, product_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The result has two layers: the outer one holds a failed lookup, the inner one is empty when
  // the lookup worked but the product has no install entry.
  if (!*found)
    co_return std::unexpected(CodedError{ErrorCode::ProductNotInstalled,
                                         "install metadata missing for product " + product_id.to_string(), std::nullopt}
                                  .into_error());
  auto detail = co_await registry_client::cached_get_product(state->registry, pool, product_id, false, {});
  if (!detail) co_return std::unexpected(std::move(detail.error()).with_context("fetching product detail for launch"));

  const fs::path root = (*found)->install_root;
  // The command is built on the pool because it may read file metadata to pick the project file,
  // as the check does. The detail and the extra arguments are moved into the task, while files is
  // held by reference and must outlive it.
  auto prepared = co_await runtime::run_blocking(
      pool, runtime::CancellationToken{},
      [&files, root, detail = std::move(*detail), extra = std::move(extra_args)](const runtime::CancellationToken&) mutable
      -> errors::AgentResult<GameCommand> {
        auto command = build_game_command(files, root, detail, std::move(extra));
        if (!command) return command;
        if (auto checked = check_game_executable(files, command->executable); !checked)
          return std::unexpected(std::move(checked.error()));
        return command;
      });
  // Two failures are told apart: the outer one means the task itself did not complete, the inner
  // one is the error from the command or the check.
  if (!prepared) co_return std::unexpected(errors::blocking_task_failure(prepared.error(), "game executable check"));
  if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
  // This refers into prepared, which lives in the coroutine until the end, so the command is used
  // in place without a copy.
  auto& command = **prepared;

  // Only the log line gets the redacted arguments; the spawn below uses the real ones.
  lg::info(kTarget, "launching game",
           {lg::Field("product_id", product_id.to_string()), lg::Field("executable", text(command.executable)),
            lg::Field("cwd", text(command.working_directory)),
            lg::Field("args", fmt::format("{}", redact_launch_args(command.args)))});
  auto child = spawn_game_process(command.executable, command.working_directory, command.args);
  // The executable passed its check earlier but may have vanished since. Refining reports that
  // case with the same MissingExecutable the check would have given.
  if (!child) co_return std::unexpected(refine_spawn_error(command.executable, std::move(child.error()), files));
  co_return std::move(*child);
}

}  // namespace duskline::game_launcher
