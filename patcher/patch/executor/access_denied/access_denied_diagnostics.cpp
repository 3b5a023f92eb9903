/*
 * Turns a refused or blocked file operation into one log warning and one structured error. The
 * error code is checked first, and other failures leave before any probe runs. The probes then
 * look at the path, its parent, the delete rights and the processes holding the file; their
 * results are flattened into log fields, and a smaller part goes into the returned error. Results
 * that are absent become fixed words such as "n/a", "none" or "no_parent", or their field is left
 * out.
 */
#include "patcher/patch/executor/access_denied/access_denied_diagnostics.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

using runtime::log::field;
using runtime::log::Field;

std::string yes_no(bool v) { return v ? "yes" : "no"; }

// Returns nothing for an empty or all-whitespace string, so the error never carries a blank
// process or service name.
std::optional<std::string> trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::nullopt;
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

std::string mask_text(std::optional<std::uint32_t> mask) {
  return mask ? fmt::format("0x{:08X}", *mask) : std::string("n/a");
}

void state_fields(std::vector<Field>& out, std::string_view prefix, const PathStateProbe& probe) {
  // The state and attributes fields are always written, the attributes as "n/a" when unknown;
  // readonly and the metadata error appear only when the probe has them.
  out.push_back(field(fmt::format("{}_state", prefix), probe.state));
  if (probe.readonly) out.push_back(field(fmt::format("{}_readonly", prefix), yes_no(*probe.readonly)));
  out.push_back(field(fmt::format("{}_attributes", prefix), attribute_text(probe.attributes)));
  if (probe.metadata_error) out.push_back(field(fmt::format("{}_metadata_error", prefix), *probe.metadata_error));
}

void access_fields(std::vector<Field>& out, std::string_view prefix, const DeleteAccessProbe& probe) {
  out.push_back(field(fmt::format("{}_status", prefix), probe.status));
  if (probe.granted) out.push_back(field(fmt::format("{}_granted", prefix), yes_no(*probe.granted)));
  out.push_back(field(fmt::format("{}_mask", prefix), mask_text(probe.mask)));
}

}  // namespace

bool is_access_denied_error(const runtime::IoError& error) {
  // Decides by the raw errno value, not by error.kind, so an error with another raw code gets no
  // diagnostics whatever its kind.
  switch (error.raw_os_error) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

std::string attribute_text(std::optional<std::uint32_t> attributes) {
  if (!attributes) return "n/a";
  std::string names;
  const std::pair<std::uint32_t, const char*> flags[] = {{kAttrDirectory, "directory"}, {kAttrReadonly, "readonly"},
                                                         {kAttrHidden, "hidden"},       {kAttrSystem, "system"},
                                                         {kAttrReparse, "reparse"}};
  for (const auto& [bit, name] : flags) {
    // Bits without a name in the table are not listed, but they still show in the hexadecimal
    // value, which prints the whole mask.
    if ((*attributes & bit) == 0) continue;
    if (!names.empty()) names += ",";
    names += name;
  }
  auto text = fmt::format("0x{:08X}", *attributes);
  if (!names.empty()) text += " (" + names + ")";
  return text;
}

std::string lockers_text(const std::vector<LockerRecord>& lockers) {
  std::string out;
  // The cap keeps the log line short. The locker_count field and the returned error still cover
  // every process, so with 10 lockers the text shows 8 and the count says 10.
  for (std::size_t i = 0; i < lockers.size() && i < 8; ++i) {
    const auto& l = lockers[i];
    if (!out.empty()) out += "; ";
    out += fmt::format("pid={}", l.pid);
    if (!l.app_name.empty()) out += ",app=" + l.app_name;
    if (!l.service_name.empty()) out += ",service=" + l.service_name;
    out += fmt::format(",type={},status={},restartable={}", l.app_type, l.app_status, l.restartable);
  }
  return out;
}

PatcherError collect_access_denied_diagnostics(WindowsFileAccessOperation operation,
                                               const std::filesystem::path& path, runtime::IoError error,
                                               AccessProbes& probes) {
  if (!is_access_denied_error(error)) return PatcherError::io(std::move(error));

  // A root or an empty path has no parent; one relative component has the empty path.
  std::optional<std::filesystem::path> parent;
  // For example "/a/b" gives "/a", "b" gives an empty parent path, and "/" and an empty path give
  // no parent at all.
  if (!path.empty() && path != path.root_path()) parent = path.parent_path();

  const auto path_state = probes.path_state(path);
  std::optional<PathStateProbe> parent_state;
  if (parent) parent_state = probes.path_state(*parent);
  // The lockers and delete_access probes are never called with an empty path; "encode_failed"
  // stands in as their status.
  const LockerProbe lockers = path.empty() ? LockerProbe{"encode_failed", 0, {}} : probes.lockers(path);
  const DeleteAccessProbe path_delete =
      path.empty() ? DeleteAccessProbe{"encode_failed", {}, {}} : probes.delete_access(path, false);
  DeleteAccessProbe parent_delete{"no_parent", {}, {}};
  // No parent and an empty parent path stay distinct in the log: the first is "no_parent", the
  // second "encode_failed". The flag is true here and false for the path itself.
  if (parent) parent_delete = parent->empty() ? DeleteAccessProbe{"encode_failed", {}, {}} : probes.delete_access(*parent, true);

  std::vector<Field> fields;
  fields.push_back(field("operation", windows_file_access_operation_snake_case(operation)));
  fields.push_back(field("path", path.string()));
  fields.push_back(field("raw_os_error", error.raw_os_error));
  fields.push_back(field("error_kind", runtime::io_error_kind_name(error.kind)));
  state_fields(fields, "path", path_state);
  if (parent_state) {
    state_fields(fields, "parent", *parent_state);
  } else {
    // Written by hand so that both parent fields are present in the warning even when there was
    // nothing to probe.
    fields.push_back(field("parent_state", "none"));
    fields.push_back(field("parent_attributes", "n/a"));
  }
  access_fields(fields, "path_delete_access", path_delete);
  access_fields(fields, "parent_delete_child_access", parent_delete);
  fields.push_back(field("restart_manager_status", lockers.status));
  fields.push_back(field("restart_manager_reboot_reasons", lockers.reboot_reasons));
  fields.push_back(field("locker_count", lockers.lockers.size()));
  fields.push_back(field("lockers", lockers_text(lockers.lockers)));
  runtime::log::warn(kAccessDeniedTarget, "Windows file access diagnostics", std::move(fields));

  WindowsFileAccessErrorInfo info;
  info.operation = operation;
  info.path = path;
  // Empty both when there is no parent and when the path is a single relative component.
  info.directory = parent ? *parent : std::filesystem::path();
  info.raw_os_error = error.raw_os_error;
  for (const auto& l : lockers.lockers) info.locking_processes.push_back({l.pid, trimmed(l.app_name), trimmed(l.service_name)});
  // The error is moved only here, after its code and kind have been read for the log and the info.
  return PatcherError::WindowsFileAccess{std::move(info), std::move(error)};
}

PatcherError collect_access_denied_diagnostics(WindowsFileAccessOperation operation,
                                               const std::filesystem::path& path, runtime::IoError error) {
  // The local variable owns the probes for the whole call, since the other overload only borrows
  // them by reference.
  auto probes = platform_access_probes(platform::posix_file_system());
  return collect_access_denied_diagnostics(operation, path, std::move(error), *probes);
}

}  // namespace patcher::patch::executor
