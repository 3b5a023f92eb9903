/*
 * Finds running programs by executable name, narrows them to one installation directory by image
 * path, and stops them or tells whether stopping needs more rights. The search yields candidates,
 * installed_process_ids turns them into ids, and the two public operations reopen each id because
 * the search has closed its handles. Between those steps processes can end or ids can be reused,
 * so an ended process is skipped and the image is compared again before a kill. A process that
 * cannot be inspected is kept as a candidate without a path.
 */
#include "stepwell/windows/process.hpp"

#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/text.hpp"

#include <algorithm>

namespace stepwell::windows::process {
namespace {

constexpr std::string_view kLauncher = "Orvalinde Launcher.exe";
constexpr std::string_view kAgent = "Duskline.exe";
constexpr std::string_view kInstalled[] = {"Orvalinde Launcher.exe", "Duskline.exe", "resources\\Duskline.exe"};
constexpr std::uint32_t kExitTimeoutMs = 10000;

std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }

}  // namespace

std::expected<std::vector<ProcessCandidate>, std::string> find_installed_processes(ProcessApi& api) {
  auto snap = api.snapshot();
  if (!snap) return fail(step_error("Could not enumerate launcher processes", snap.error().code));
  std::vector<ProcessCandidate> out;
  for (const auto& entry : snap->entries) {
    std::string name = utf8_lossy(entry.exe_name);
    if (auto u = utf8_to_utf16(name); u && u->size() > 260) name = *utf16_to_utf8(u->substr(0, 260));
    bool launcher = equal_ascii_ignore_case(name, kLauncher);
    if (!launcher && !equal_ascii_ignore_case(name, kAgent)) continue;
    auto opened = api.open(entry.pid, false);
    if (!opened) {
      if (opened.error().code == kInvalidParameter) continue;  // it has ended
      // Kept without a path: dropping it would let the stop step report success while a possible
      // installed process still runs.
      out.push_back({std::nullopt, entry.pid, launcher});
      continue;
    }
    std::uint32_t error = 0;
    // A process that has exited can still be opened, so the handle is polled with a zero timeout
    // before its image is read.
    if ((*opened)->wait(0, error) == WaitResult::signaled) continue;
    auto image = (*opened)->image_path();
    // A process that ends between the two looks leaves no image to read; it
    // is gone, not one that cannot be inspected.
    if (!image && (*opened)->wait(0, error) == WaitResult::signaled) continue;
    out.push_back({image ? std::optional<std::string>(*image) : std::nullopt, entry.pid, launcher});
  }
  // A walk that stopped for another reason gives a partial list, and a running process could be
  // missing from it.
  if (snap->end_status != kNoMoreFiles)
    return fail(step_error("Could not finish enumerating launcher processes", snap->end_status));
  // Launchers come first, and the order is otherwise that of the snapshot: agent 10, launcher 20,
  // agent 30 becomes 20, 10, 30. The stop loop ends processes in this order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.is_launcher && !b.is_launcher; });
  return out;
}

bool is_installed_executable(std::string_view directory, std::string_view image_path) {
  for (auto rel : kInstalled)
    if (paths_equal(join_path(directory, rel), image_path)) return true;
  return false;
}

std::expected<std::vector<std::uint32_t>, std::string> installed_process_ids(
    FileSystem& fs, std::string_view directory, const std::vector<ProcessCandidate>& candidates) {
  std::vector<std::uint32_t> pids;
  for (const auto& c : candidates) {
    // One unreadable candidate fails the whole list, even if it may belong to another directory,
    // because its path cannot rule it out.
    if (!c.image_path)
      return fail("Setup cannot inspect a running launcher or Duskline process. Close it or run setup as administrator before retrying.");
    if (!is_installed_executable(directory, *c.image_path)) continue;
    if (auto ok = reject_reparse_points(fs, *c.image_path); !ok) return std::unexpected(ok.error());
    pids.push_back(c.pid);
  }
  return pids;
}

std::expected<void, std::string> stop_installed_processes(ProcessApi& api, FileSystem& fs, std::string_view directory) {
  auto candidates = find_installed_processes(api);
  if (!candidates) return std::unexpected(candidates.error());
  auto pids = installed_process_ids(fs, directory, *candidates);
  if (!pids) return std::unexpected(pids.error());
  const std::string stop_failed = "Could not stop the installed launcher or Duskline";
  for (std::uint32_t pid : *pids) {
    auto opened = api.open(pid, true);
    if (!opened) {
      if (opened.error().code == kInvalidParameter) continue;
      return fail(step_error(stop_failed, opened.error().code));
    }
    auto& p = **opened;
    std::uint32_t error = 0;
    if (p.wait(0, error) == WaitResult::signaled) continue;
    auto image = p.image_path();
    if (!image)
      return fail(step_error("Could not inspect a launcher or Duskline process", image.error().code));
    if (!is_installed_executable(directory, *image)) continue;  // the id belongs to another program now
    if (auto t = p.terminate(1); !t) {
      // The kill also fails when the process ended on its own just before; that counts as stopped,
      // so only a process still running turns this into an error.
      if (p.wait(0, error) != WaitResult::signaled) return fail(step_error(stop_failed, t.error().code));
    }
    // The limit applies to each process in turn, so three slow ones can take up to 30 seconds
    // together.
    switch (p.wait(kExitTimeoutMs, error)) {
      case WaitResult::signaled: break;
      case WaitResult::timeout: return fail("An installed process did not exit before setup.");
      case WaitResult::failed: return fail(step_error("Could not verify installed process shutdown", error));
    }
  }
  // A second full search catches a process that started after the first snapshot, including one
  // started while the loop was waiting.
  auto again = find_installed_processes(api);
  if (!again) return std::unexpected(again.error());
  auto left = installed_process_ids(fs, directory, *again);
  if (!left) return std::unexpected(left.error());
  if (!left->empty()) return fail("An installed process restarted while setup was preparing the update.");
  return {};
}

std::expected<bool, std::string> stop_requires_elevation(ProcessApi& api, FileSystem& fs, std::string_view directory) {
  auto candidates = find_installed_processes(api);
  if (!candidates) return std::unexpected(candidates.error());
  // This must come before installed_process_ids, which would turn a candidate without a path into
  // an error instead of the answer true.
  for (const auto& c : *candidates)
    if (!c.image_path) return true;
  auto pids = installed_process_ids(fs, directory, *candidates);
  if (!pids) return std::unexpected(pids.error());
  for (std::uint32_t pid : *pids) {
    // Opening with the termination right is only a probe; the handle is dropped at the end of the
    // pass and nothing is stopped.
    auto opened = api.open(pid, true);
    if (opened) continue;
    if (opened.error().code == kInvalidParameter) continue;
    if (opened.error().code == kAccessDenied) return true;
    return fail(step_error("Could not inspect service shutdown permissions", opened.error().code));
  }
  return false;
}

}  // namespace stepwell::windows::process
