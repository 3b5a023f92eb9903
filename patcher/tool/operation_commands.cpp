// patcher_tool check|patch|verify|repair INSTALL_DIR --manifest URL
//   --public-key KEY.der --database FILE [--json] [--stall-timeout SECS]
//   [--log-file FILE [--log-level LEVEL]]
//
// The patch operations against a content server: the manifest URL is the
// one the agent gets (BASE/manifests/<id>.manifest); bundles come from
// BASE/bundles/. check prints what a patch would download before anything
// is written; verify fails unless the install equals the release; repair
// rebuilds the database from the files and then patches.

#include <unistd.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "runtime/async/task.hpp"
#include "patcher/patch/manifest/public_key.hpp"
#include "patcher/patch/operations/patcher.hpp"
#include "patcher/patch/verifier/report.hpp"
#include "patcher/tool/commands.hpp"
#include "patcher/tool/error_output.hpp"
#include "patcher/tool/log_file.hpp"
#include "patcher/tool/progress_output.hpp"

namespace patcher::tool {

namespace {

namespace fs = std::filesystem;
namespace up = patcher::patch::updater;
using patcher::patch::PatcherError;

// Check and Verify both run check(), Patch and Repair both run patch(); a bool argument tells the
// two of each pair apart.
enum class Operation { Check, Patch, Verify, Repair };

// The parser writes straight into these fields, so the defaults here are what an option left off
// the command line means. Check and Verify do not register the stall timeout, the repair flag or
// the path case flag, which keep their defaults there.
struct OperationOptions {
  std::string install_dir;
  std::string manifest_url;
  std::string public_key;
  std::string database;
  bool json = false;
  std::uint32_t stall_timeout_secs = 0;
  bool no_automatic_repair = false;
  bool correct_path_case = false;
  std::string log_file;
  std::string log_level = "info";
};

// BASE of BASE/manifests/<id>.manifest; the URL's folder otherwise.
std::string content_base_of(const std::string& manifest_url) {
  // The last match counts, so a base that itself contains /manifests/ stays whole:
  // A/manifests/B/manifests/1.manifest gives A/manifests/B. Without that folder, A/B/1.manifest
  // gives A/B, and a string with no slash at all gives an empty base.
  const auto at = manifest_url.rfind("/manifests/");
  if (at != std::string::npos) return manifest_url.substr(0, at);
  const auto slash = manifest_url.rfind('/');
  return slash == std::string::npos ? std::string() : manifest_url.substr(0, slash);
}

// Common way out for failures: the bar's line is ended first so that the error text starts on a
// line of its own. The value returned becomes the exit code.
int fail(ProgressOutput& out, const PatcherError& error) {
  out.finish();
  out.json_line({{"event", "error"}, {"chain", error.chain()}});
  return report_failure(error);
}

up::CheckParameters check_parameters(const OperationOptions& o) {
  up::CheckParameters p;
  p.release_location = o.manifest_url;
  p.install_root = fs::absolute(o.install_dir).string();
  // A first install has no database yet: check against an empty one.
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as having no
  // database, and database_path keeps its default.
  if (fs::exists(o.database, ec)) p.database_path = fs::absolute(o.database).string();
  return p;
}

// Serves both check and verify. The flag changes the event name, the exit code and the closing
// message, not the work done. The outcome has three forms: a repair, a plan, or neither, which
// means up to date.
boost::asio::awaitable<int> check(up::Patcher& patcher, const OperationOptions& o, ProgressOutput& out, bool verify) {
  auto outcome = co_await patcher.Check(check_parameters(o), std::nullopt);
  // Ends the bar before anything else is printed; fail() calls finish() again, which then does
  // nothing.
  out.finish();
  if (!outcome) co_return fail(out, outcome.error());
  nlohmann::json result = {{"event", verify ? "verify" : "check"}};
  int code = 0;
  // Tested before the plan, so an outcome that carried both would be reported as a repair only.
  if (outcome->repair) {
    // Each file once, by name: the verification lists a file once for
    // every check it failed.
    const auto r = patcher::patch::verifier::report_of(outcome->repair->verification, outcome->repair->manifest.get());
    result["status"] = "repair_needed";
    result["missing_files"] = r.missing_files.size();
    result["inconsistent_files"] = r.inconsistent_files.size();
    result["extra_files"] = r.extra_files.size();
    result["extra_directories"] = r.extra_directories.size();
    result["missing"] = r.missing_files;
    result["inconsistent"] = r.inconsistent_files;
    result["extra"] = r.extra_files;
    result["extra_directory_paths"] = r.extra_directories;
    if (!out.json()) {
      std::cout << fmt::format("Repair needed: {} missing files, {} inconsistent files, {} extra files, {} extra "
                               "directories\n",
                               r.missing_files.size(), r.inconsistent_files.size(), r.extra_files.size(),
                               r.extra_directories.size());
      // The pairs hold pointers into r, so no list is copied. A braced list needs one element
      // type, so a list added here must have the same type as the others.
      for (const auto& [label, paths] : {std::pair{"missing", &r.missing_files},
                                         std::pair{"inconsistent", &r.inconsistent_files},
                                         std::pair{"extra", &r.extra_files},
                                         std::pair{"extra directory", &r.extra_directories}}) {
        for (const auto& path : *paths) std::cout << fmt::format("  {}: {}\n", label, path);
      }
    }
    // A check succeeds even when work is needed, so a script must read the status; only verify
    // turns a difference into exit code 1.
    code = verify ? 1 : 0;
  } else if (outcome->plan) {
    const auto& plan = *outcome->plan;
    result["status"] = "update_needed";
    // Sixteen upper-case hex digits with leading zeros, so an id of 255 is written as
    // 00000000000000FF. It goes into the JSON as a string, not as a number.
    result["manifest_id"] = fmt::format("{:016X}", outcome->manifest_id);
    result["download_bytes"] = plan.download_compressed_bytes;
    result["download_chunks"] = plan.download_chunk_count;
    result["files_to_write"] = plan.file_plans.size();
    result["entries_to_remove"] = plan.remove_plans.size();
    if (!out.json()) {
      std::cout << fmt::format("Update to release {:016X} needed: {} files to write, {} entries to remove\n",
                               outcome->manifest_id, plan.file_plans.size(), plan.remove_plans.size())
                << fmt::format("A patch downloads {} bytes ({}) in {} chunks\n", plan.download_compressed_bytes,
                               human_bytes(static_cast<double>(plan.download_compressed_bytes)),
                               plan.download_chunk_count);
    }
    code = verify ? 1 : 0;
  } else {
    result["status"] = "up_to_date";
    result["manifest_id"] = fmt::format("{:016X}", outcome->manifest_id);
    if (!out.json()) std::cout << fmt::format("Install is up to date with release {:016X}\n", outcome->manifest_id);
  }
  out.json_line(result);
  // Written to standard error so that standard output holds nothing but JSON lines with --json.
  // The code is nonzero only for verify.
  if (code != 0) std::cerr << (verify ? "verification failed: the install differs from the release\n" : "");
  co_return code;
}

// Serves both patch and repair. The patcher's result is used here only for its error; the figures
// in the summary come from the events that the printer counted while Patch ran.
boost::asio::awaitable<int> patch(up::Patcher& patcher, const OperationOptions& o, ProgressOutput& out, bool repair) {
  up::PatchRequestParameters p;
  p.release_location = o.manifest_url;
  p.content_base_url = content_base_of(o.manifest_url);
  p.install_root = fs::absolute(o.install_dir).string();
  p.database_path = fs::absolute(o.database).string();
  std::error_code ec;
  // The database path was made absolute above, so a bare file name also has a parent folder to
  // create here.
  fs::create_directories(fs::path(p.database_path).parent_path(), ec);  // a failure shows when the file is opened
  p.progress_stall_timeout_secs = o.stall_timeout_secs;
  p.no_automatic_repair = o.no_automatic_repair;
  p.repair_before_update = repair;
  p.repair_switch = false;  // a requested repair is a full one
  // Without the flag the entry keeps the default that PatchRequestParameters gives it.
  if (o.correct_path_case) p.verifier_switches[2] = 1;
  auto done = co_await patcher.Patch(p, std::nullopt);
  out.finish();
  if (!done) co_return fail(out, done.error());
  // What went, as far as it is gone: a repair reports every extra
  // directory it went over, emptied or not.
  std::vector<std::string> removed;
  for (const auto& entry : out.removed_entries()) {
    // symlink_status looks at the entry itself and not at its target, so a link left behind with a
    // missing target still counts as present.
    if (!fs::exists(fs::symlink_status(fs::path(p.install_root) / entry, ec))) removed.push_back(entry);
  }
  // Only written files and entries that are really gone count as a change. A repair that merely
  // rebuilt the database is therefore reported as up_to_date.
  const bool changed = out.files_written() != 0 || !removed.empty();
  // files_removed counts file events, while removed lists paths and includes directories. Two
  // files and one emptied directory give 2 and a list of three.
  out.json_line({{"event", "done"},
                 {"status", changed ? "updated" : "up_to_date"},
                 {"files_written", out.files_written()},
                 {"files_removed", out.files_removed()},
                 {"removed", removed},
                 {"bundle_requests", out.bundle_requests()},
                 {"bundle_bytes", out.bundle_bytes()}});
  if (!out.json()) {
    if (out.files_written() != 0) {
      // The removed figure here is the size of the filtered list, directories included, and not
      // files_removed().
      std::cout << fmt::format("Updated {}: {} files written, {} removed, {} downloaded\n", p.install_root,
                               out.files_written(), removed.size(),
                               human_bytes(static_cast<double>(out.bundle_bytes())));
    } else if (!removed.empty()) {
      std::cout << fmt::format("Install {} is up to date after removing {} extra entries:\n", p.install_root,
                               removed.size());
      for (const auto& entry : removed) std::cout << "  " << entry << "\n";
    } else {
      std::cout << fmt::format("Install {} is up to date\n", p.install_root);
    }
  }
  co_return 0;
}

// Returns only when the set-up fails. Once the event loop has run, the process ends inside this
// function, so code after the call is not reached.
int run(Operation op, const OperationOptions& o) {
  // The bar is drawn only without --json and when standard error is a terminal, so redirected
  // output gets no carriage returns.
  auto out = std::make_shared<ProgressOutput>(o.json, !o.json && ::isatty(STDERR_FILENO) != 0);
  if (!o.log_file.empty()) {
    // Started before the key is read and the patcher is built, so that what they log can reach the
    // file.
    if (auto started = start_log_file(o.log_file, o.log_level); !started) return fail(*out, started.error());
  }
  auto key = patcher::patch::load_manifest_public_key(o.public_key);
  if (!key) return fail(*out, PatcherError::with_context("Error reading the manifest public key", std::move(key.error())));
  up::PatcherConfig config;
  config.name = "patcher_tool";
  config.manifest_public_key = std::move(*key);
  auto emitter = patcher::events::EventEmitter::create();
  up::Patcher patcher(std::move(config), emitter);
  // Must be in place before the loop runs: events sent without a handler would be missing from the
  // output and from the totals that patch() reads.
  ProgressSubscription subscription(emitter, out);

  boost::asio::io_context io;
  // Starts as a failure, so an operation that ends without setting it does not pass for a success.
  int exit_code = 1;
  // The coroutine reaches its captures through the lambda object, so the lambda must be a named
  // local that outlives io.run(). Calling a temporary lambda here would leave the captures
  // dangling after the first suspension.
  auto body = [&]() -> boost::asio::awaitable<void> {
    switch (op) {
      case Operation::Check: exit_code = co_await check(patcher, o, *out, false); break;
      case Operation::Verify: exit_code = co_await check(patcher, o, *out, true); break;
      case Operation::Patch: exit_code = co_await patch(patcher, o, *out, false); break;
      case Operation::Repair: exit_code = co_await patch(patcher, o, *out, true); break;
    }
  };
  ::runtime::async::co_spawn(io, body(), boost::asio::detached);
  // Blocks until no work is left. The coroutine refers to patcher, out and the options in this
  // frame, so nothing may leave the function before this returns.
  io.run();
  // The operation has ended: its files are closed and its work drained.
  // What is left is freeing memory and joining idle threads, which the
  // process's end does at once; the output is flushed first.
  std::cout.flush();
  std::cerr.flush();
  if (auto dispatcher = runtime::log::current().dispatcher) dispatcher->flush();
  // _Exit runs no destructors and no atexit handlers, so the subscription and the patcher are
  // never torn down. Anything that must reach a file or the terminal has to be flushed above this
  // line.
  std::_Exit(exit_code);
}

void add_operation(CLI::App& app, int& exit_code, Operation op, const char* name, const char* help) {
  auto* cmd = app.add_subcommand(name, help);
  // The options are bound by reference and filled in during parsing, after this function has
  // returned. The copy of the pointer in the callback keeps them alive until then.
  auto o = std::make_shared<OperationOptions>();
  cmd->add_option("INSTALL_DIR", o->install_dir, "Install directory")->required();
  cmd->add_option("--manifest", o->manifest_url, "Release manifest URL (BASE/manifests/<id>.manifest)")->required();
  cmd->add_option("--public-key", o->public_key, "RSA public key (PKCS#1 DER) that signs the manifests")->required();
  cmd->add_option("--database", o->database, "Patch database file of the install")->required();
  cmd->add_flag("--json", o->json, "One JSON event per line on standard output");
  cmd->add_option("--log-file", o->log_file, "Write the log there, one JSON object per line");
  cmd->add_option("--log-level", o->log_level, "Least level logged to --log-file (trace, debug, info, warn, error)");
  if (op == Operation::Patch || op == Operation::Repair) {
    cmd->add_option("--stall-timeout", o->stall_timeout_secs, "Cancel after this many seconds without progress (0: never)");
    cmd->add_flag("--no-auto-repair", o->no_automatic_repair, "Fail instead of repairing a damaged install");
    cmd->add_flag("--correct-path-case", o->correct_path_case,
                  "Rename entries whose names differ from the release's only in letter case (as the agent's "
                  "patches do)");
  }
  // exit_code is captured by reference and must outlive the parsing of the command line.
  cmd->callback([o, op, &exit_code] {
    exit_code = run(op, *o);
    // Reached only when run() returned early, for example on an unreadable key; after an operation
    // run() has flushed the log itself.
    if (auto dispatcher = runtime::log::current().dispatcher) dispatcher->flush();
  });
}

}  // namespace

// The caller's exit_code is kept by reference in every subcommand's callback and changes only if
// the chosen one fails during set-up.
void add_operation_commands(CLI::App& app, int& exit_code) {
  add_operation(app, exit_code, Operation::Check, "check", "Tell what a patch would do and download");
  add_operation(app, exit_code, Operation::Patch, "patch", "Bring the install to the release");
  add_operation(app, exit_code, Operation::Verify, "verify", "Fail unless the install equals the release");
  add_operation(app, exit_code, Operation::Repair, "repair", "Rebuild the database from the files, then patch");
}

}  // namespace patcher::tool
