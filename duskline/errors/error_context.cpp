/*
 * Walks the chain from the outermost link inwards and keeps the first context that a patcher link
 * or a link's text yields. The walk goes on after that, because a CodedError carrying its own
 * context further in still replaces the candidate. Patcher links are tried for structured file
 * data first and for their text second.
 */
#include "duskline/errors/error_context.hpp"

#include <filesystem>
#include <string_view>

#include "platform/process_text.hpp"

namespace duskline::errors {

namespace {

using patcher::patch::PatcherError;

constexpr std::string_view kOpenTargetPrefix = "Error opening target file: ";

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<ErrorContext> from_text(std::string_view text) {
  if (!text.starts_with(kOpenTargetPrefix)) return std::nullopt;
  const auto rest = trim(text.substr(kOpenTargetPrefix.size()));
  if (rest.empty()) return std::nullopt;
  const auto parent = std::filesystem::path(std::string(rest)).parent_path();
  // A bare name such as "e.pak" has no parent folder, so it gives no context.
  if (parent.empty()) return std::nullopt;
  return PatchTargetFileContext{std::string(rest), parent.string(), {}};
}

std::optional<ErrorContext> from_patcher(const PatcherError& error) {
  // Looks beneath the context wrappers, so the recorded path is preferred to one quoted in a
  // wrapper's text.
  if (const auto* access = error.without_context().get_if<PatcherError::WindowsFileAccess>()) {
    PatchTargetFileContext ctx;
    ctx.path = platform::utf8_lossy(access->info.path.string());
    ctx.directory = platform::utf8_lossy(access->info.directory.string());
    for (const auto& p : access->info.locking_processes)
      ctx.locking_processes.push_back(PatchLockingProcessContext{p.app_name, p.pid, p.service_name});
    return ctx;
  }
  return from_text(error.to_string());
}

}  // namespace

std::optional<ErrorContext> error_context_for(const AgentError& error) {
  std::optional<ErrorContext> candidate;
  auto consider = [&](std::optional<ErrorContext> found) {
    if (!candidate) candidate = std::move(found);
  };
  for (std::size_t i = 0; i < error.size(); ++i) {
    const auto& link = error.link(i);
    if (const auto* coded = std::get_if<CodedError>(&link)) {
      // Returns at once, even over a candidate found earlier.
      if (coded->context) return coded->context;
      continue;
    }
    // Skips the link instead of leaving the loop, since a later CodedError may still decide.
    if (candidate) continue;
    if (const auto* p = std::get_if<PatcherError>(&link)) {
      // The patcher's own causes are links of the chain too.
      for (const PatcherError* e = p; e != nullptr && !candidate; e = e->source()) consider(from_patcher(*e));
      continue;
    }
    consider(from_text(link_text(link)));
  }
  return candidate;
}

}  // namespace duskline::errors
