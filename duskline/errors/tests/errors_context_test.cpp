// The context search: a coded error's own context wins wherever it sits;
// otherwise the outermost file-access failure or "Error opening target
// file: " text gives the patch target file; edge cases of that text.
#include "duskline/errors/error_context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace pp = patcher::patch;
using duskline::errors::AgentError;
using duskline::errors::CodedError;
using duskline::errors::ErrorCode;
using duskline::errors::ErrorContext;
using duskline::errors::PatchTargetFileContext;
using duskline::errors::PathConflictContext;
using pp::PatcherError;

// The paths are fixed, so a row that quotes another path in a context layer shows which of the two
// sources was used.
PatcherError file_access(std::vector<pp::WindowsLockingProcessInfo> lockers) {
  pp::WindowsFileAccessErrorInfo info;
  info.path = "/games/a/data.pak";
  info.directory = "/games/a";
  // Does not reach the expected text: the context carries the paths and the lockers, not the raw
  // code.
  info.raw_os_error = 13;
  info.locking_processes = std::move(lockers);
  return PatcherError::WindowsFileAccess{std::move(info), runtime::IoError::from_errno(13)};
}

// One conflict between two modules. Each id sets its first byte, and the other fifteen are zero.
CodedError conflict() {
  PathConflictContext ctx;
  ctx.conflicts.push_back({"shared/file.pak", {{1}, {2}}});
  return CodedError{ErrorCode::PathConflict, "modules conflict", ErrorContext{ctx}};
}

// A readable summary of a context for comparisons.
std::string describe(const std::optional<ErrorContext>& ctx) {
  if (!ctx) return "none";
  if (const auto* f = std::get_if<PatchTargetFileContext>(&*ctx)) {
    std::string out = "file " + f->path + " in " + f->directory;
    // An absent name is shown as "-", so pid 7 with an application name and no service gives "[7
    // game.exe -]".
    for (const auto& p : f->locking_processes)
      out += " [" + std::to_string(p.pid) + " " + p.app_name.value_or("-") + " " + p.service_name.value_or("-") + "]";
    return out;
  }
  // Only the number of conflicts is shown, so these rows tell which context was chosen and do not
  // compare its paths or ids.
  return "conflicts " + std::to_string(std::get<PathConflictContext>(*ctx).conflicts.size());
}

// Each row builds a chain from the inside out and compares the summary of the context found. Paths
// differ within a row wherever two sources compete.
TEST(DusklineErrorContext, SearchRules) {
  struct Case {
    const char* name;
    std::function<AgentError()> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no context anywhere", [] { return AgentError::message("boom").with_context("outer"); }, "none"},
      {"coded error without context",
       [] { return CodedError{ErrorCode::PatcherBusy, "patcher is busy", {}}.into_error(); }, "none"},
      {"coded context under layers", [] { return conflict().into_error().with_context("a").with_context("b"); },
       "conflicts 1"},
      {"file access through context wrappers, lockers copied",
       [] {
         // The wrapper's text names /elsewhere/x, but the expected path is the recorded one, so
         // structured data must win over text.
         return AgentError(file_access({{7, "game.exe", std::nullopt}, {9, std::nullopt, "svc"}})
                               .context("Error opening target file: /elsewhere/x")
                               .context("patching"));
       },
       "file /games/a/data.pak in /games/a [7 game.exe -] [9 - svc]"},
      {"a coded context further in beats a file access found first",
       [] { return conflict().into_error().wrapped_in(file_access({})); }, "conflicts 1"},
      {"the text of an inner patcher link",
       [] {
         // The outer wrapper "Update failed" lacks the prefix, so the search has to go on to the
         // patcher's inner causes.
         return AgentError(PatcherError::io(runtime::IoError::from_errno(2))
                               .context("Error opening target file: /games/b/c.pak")
                               .context("Update failed"));
       },
       "file /games/b/c.pak in /games/b"},
      {"the text of a plain message, trimmed",
       [] { return AgentError::message("Error opening target file:   /games/d/e.pak  ").with_context("x"); },
       "file /games/d/e.pak in /games/d"},
      {"only spaces after the prefix", [] { return AgentError::message("Error opening target file:    "); }, "none"},
      {"a bare file name has no folder",
       [] { return AgentError::message("Error opening target file: e.pak"); }, "none"},
      {"the prefix must begin the text",
       [] { return AgentError::message("x Error opening target file: /games/d/e.pak"); }, "none"},
      {"the outermost candidate is kept",
       [] {
         // The message is the innermost link and the context lies above it, so /outer/f is met
         // first and /inner/f must not replace it.
         return AgentError::message("Error opening target file: /inner/f")
             .with_context("Error opening target file: /outer/f");
       },
       "file /outer/f in /outer"},
  };
  // Comparing summaries makes a failure print readable text for both sides.
  for (const auto& c : cases) EXPECT_EQ(describe(duskline::errors::error_context_for(c.make())), c.expected) << c.name;
}

}  // namespace
