#pragma once
// The background patch: a patcher request that installs a product's
// background modules into its existing install root, prepared for the
// background download supervisor (which submits it and records the
// result). Preparation refreshes the product's background record under the
// agent's background record lock (saving it only when it changed), opens
// the combined download and decides whether a patch is needed at all.
//
// The patch leaves the foreground alone: every file the foreground modules'
// cached manifests list is a file exception, the patch database is a file
// of its own (<slug>.background.db), and while the game runs the container
// files it holds open are left for later.

#include <memory>
#include <string>
#include <vector>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/background_download/record.hpp"
#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/patcher_worker/request.hpp"
#include "duskline/registry_client/resolve_types.hpp"
#include "patcher/patch/operations/request.hpp"

namespace duskline::operations::patch::background {

inline constexpr std::string_view kTarget = "duskline::operations::patch::background";

struct PreparedBackgroundPatch {
  patcher::patch::updater::PatchRequestParameters parameters;
  std::string product_slug;
  // The modules the patch installs, in resolution order.
  std::vector<registry_client::ResolvedModule> background_modules;
};

enum class BackgroundPatchKind : std::uint8_t {
  Complete,              // every background module is downloaded at its target
  ForegroundNotCurrent,  // the foreground must be patched first
  WaitingForGameExit,    // new background manifests wait until the game ends
  Prepared,              // `prepared` holds the request
};

struct BackgroundPatchOutcome {
  BackgroundPatchKind kind = BackgroundPatchKind::Complete;
  std::unique_ptr<PreparedBackgroundPatch> prepared;  // set exactly for Prepared
};

// Both foreground and background gates, the record refresh and the request
// record. Errors: product_not_installed "install metadata missing for
// product <id>", the resolution's, the record store's, "the base manifest
// cache <path> is missing" for a foreground module without cached manifest
// (or that file's read error), the import's and the install-root policy's.
boost::asio::awaitable<errors::AgentResult<BackgroundPatchOutcome>> run_background_patch(PatchContext context,
                                                                                         runtime::Uuid product_id,
                                                                                         bool game_running,
                                                                                         runtime::CancellationToken token);

// run_background_patch raced against the request's pause (cancelled
// "patcher request was paused" when the pause comes first).
boost::asio::awaitable<errors::AgentResult<BackgroundPatchOutcome>> prepare_background_patch(
    PatchContext context, runtime::Uuid product_id, bool game_running, const patcher_worker::RequestHandle& request);

// Adds to the record's known paks every path ending in ".pak" (ASCII case
// ignored, more than the suffix alone) that the cached manifests of its
// modules list. A missing cache file is skipped; an unreadable one logs WARN
// "failed reading a cached background manifest" and is skipped. Never
// removes a known pak. Reads files: call it off the runtime's threads.
void read_cached_background_manifest(const std::filesystem::path& data_root, std::string_view product_slug,
                                     background_download::BackgroundRecord& record);

// Whether the record already names the resolution's background modules at
// their manifest ids (modules without a manifest id aside).
bool record_matches_selection(const std::vector<background_download::BackgroundModuleRecord>& record_modules,
                              const std::vector<registry_client::ResolvedModule>& background_modules);

// The file exceptions of a background patch: the default file patterns,
// then each base path ("\" as "/", no "/" at either end, the glob
// characters *?[]{} escaped with "\"), each pattern once.
std::vector<patcher::patch::updater::PatternEntry> background_file_exceptions(const std::vector<std::string>& base_paths);

}  // namespace duskline::operations::patch::background
