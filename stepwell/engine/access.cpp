/*
 * Decides whether an installation needs administrator rights and checks that setup still serves
 * the account that started it. installation_requires_elevation takes the answers that need no disk
 * access first, then probes the folder, the registry and the running processes.
 * original_user_environment works out a SID and a temporary folder; validate_launch compares them
 * with the values saved in an InstallerContext, and prepare_verification does so before it creates
 * its folder. Errors travel as text in std::expected, so a yes or no stays distinct from a check
 * that could not be made.
 */
#include "stepwell/engine/access.hpp"

#include "stepwell/windows/files.hpp"
#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/process.hpp"
#include "stepwell/windows/registry.hpp"
#include "stepwell/windows/text.hpp"

#include <cstdio>
#include <random>

namespace stepwell::access {
// The checks are made of the platform layer's calls.
using namespace windows;

namespace {

std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }

// Fills 16 bytes from random_device and then fixes the version and variant bits, which gives a
// random (version 4) UUID in lower case.
std::string new_uuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // The high nibble becomes 4 and the low one stays random: 0xAB turns into 0x4B. Below, the top
  // two bits of b[8] become 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 36 characters of text plus the terminating zero that snprintf writes.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Accepts hex digits in either case, but hyphens only at 8, 13, 18 and 23. Braces, separators and
// dots fail, so an accepted value can be used as part of a folder name.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The write-access probe in an existing directory: true when writable.
std::expected<bool, std::string> probe_writable(FileSystem& fs, const std::string& ancestor) {
  // The fresh UUID keeps the probe from colliding with an existing folder or with another setup
  // running at the same time.
  const std::string probe = join_path(ancestor, ".orvalinde-write-test-" + new_uuid());
  const std::string test = join_path(probe, "test");
  if (auto made = fs.create_directory(probe, ""); !made) {
    // Access denied is an answer here, not a failure, and nothing has been created yet that would
    // need removing.
    if (made.error().code == kAccessDenied) return false;
    return fail("Could not test installation directory access: " + os_error(made.error().code));
  }
  // The result is kept and judged only after the cleanup, so a denied write does not leave the
  // probe folder behind.
  auto written = fs.write_file(test, "");
  auto kind = path_kind(fs, test);
  // A write that failed may have left no file. Deleting it regardless would report a cleanup error
  // in place of the write's own result.
  if (kind && *kind != PathKind::Missing) {
    if (auto r = fs.delete_file(test); !r)
      return fail("Could not remove setup's access probe: " + os_error(r.error().code));
  }
  if (auto r = fs.remove_directory(probe); !r)
    return fail("Could not remove setup's access probe: " + os_error(r.error().code));
  if (written) return true;
  if (written.error().code == kAccessDenied) return false;
  return fail("Could not test installation directory access: " + os_error(written.error().code));
}

}  // namespace

// Returns true when setup must be elevated, false when the current rights are enough. The order
// matters: an elevated process returns before any probe, and machine scope needs rights whatever
// the folder allows.
std::expected<bool, std::string> installation_requires_elevation(Platform& p, std::string_view directory,
                                                                  bool machine_scope, bool uninstall) {
  auto elevated = is_elevated(p.accounts);
  if (!elevated) return std::unexpected(elevated.error());
  if (*elevated) return false;
  if (machine_scope) return true;
  // The target folder may not exist yet, so the walk climbs to the nearest existing directory,
  // whose permissions decide whether the rest can be created. With only C:\Apps present,
  // C:\Apps\X\Y is probed at C:\Apps. A failed lookup also moves one level up.
  std::optional<std::string> ancestor(directory);
  for (;;) {
    if (!ancestor) return fail("The installation parent directory is unavailable.");
    auto kind = p.fs.kind_following_links(*ancestor);
    if (kind && *kind == FollowedKind::directory) break;
    ancestor = parent_path(*ancestor);
    if (!ancestor) {
      // A drive root that is not there either ends the walk.
      return fail("The installation parent directory is unavailable.");
    }
  }
  // Comes before the probe, so that nothing is created under an ancestor that this check rejects.
  if (auto ok = reject_reparse_points(p.fs, *ancestor); !ok) return std::unexpected(ok.error());
  auto writable = probe_writable(p.fs, *ancestor);
  if (!writable) return std::unexpected(writable.error());
  if (!*writable) return true;
  // Installing also depends on the x64 Visual C++ runtime: a missing key, a missing value or a
  // value other than 1 means elevation is needed. Uninstalling skips this test.
  if (!uninstall) {
    auto key = registry::open_key(p.registry, RegistryScope::machine, "",
                                  "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", false, false);
    if (!key) return std::unexpected(key.error());
    if (!*key) return true;
    auto installed = registry::read_dword(**key, "Installed");
    if (!installed) return std::unexpected(installed.error());
    if (!*installed || **installed != 1) return true;
  }
  // With the folder writable and the runtime settled, the answer rests on whether stopping the
  // processes for this directory needs more rights.
  return process::stop_requires_elevation(p.processes, p.fs, directory);
}

// An expected value that is nullopt is not compared, so a first call can collect the values and
// later calls can confirm them. The temporary path is returned in the form
// validate_installation_path gives it.
std::expected<OriginalUser, std::string> original_user_environment(Platform& p,
                                                                  const std::optional<std::string>& expected_sid,
                                                                  const std::optional<std::string>& expected_temp) {
  auto elevated = is_elevated(p.accounts);
  if (!elevated) return std::unexpected(elevated.error());
  std::string sid;
  std::string temp;
  // An elevated process may run under a different account from the desktop's, so its own SID and
  // environment would not identify the user. The desktop shell's session supplies both instead.
  if (*elevated) {
    auto shell = p.accounts.shell_session();
    if (!shell) return fail(step_error("Could not inspect the desktop shell", shell.error().code));
    if (!*shell) return fail("The original user's desktop shell is unavailable.");
    auto text = sid_to_string((*shell)->user);
    if (!text) return std::unexpected(text.error());
    sid = *text;
    std::optional<std::string> found;
    // The outer loop runs over the names, so priority follows this list and not the order of the
    // environment block: TEMP counts only if TMP is absent or empty.
    for (std::string_view wanted : {"TMP", "TEMP", "USERPROFILE"}) {
      for (const auto& entry : (*shell)->environment) {
        std::size_t eq = entry.find('=');
        // Skips entries without a name, such as the per-drive "=C:=C:\dir" entries that Windows
        // keeps in environment blocks.
        if (eq == std::string::npos || eq == 0) continue;
        if (equal_ascii_ignore_case(entry.substr(0, eq), wanted) && eq + 1 < entry.size()) {
          found = entry.substr(eq + 1);
          break;
        }
      }
      if (found) break;
    }
    if (!found) return fail("The original user's temporary directory is unavailable.");
    temp = *found;
  } else {
    auto text = own_user_sid(p.accounts);
    if (!text) return std::unexpected(text.error());
    sid = *text;
    auto own = p.accounts.own_temp_path();
    if (!own) return fail(step_error("Could not inspect the player account environment", own.error().code));
    temp = *own;
  }
  if (!is_valid_account_sid(sid) || (expected_sid && *expected_sid != sid))
    return fail("The original user no longer matches the account setup can launch.");
  auto normal = validate_installation_path(temp);
  if (!normal) return std::unexpected(normal.error());
  // Both sides go through the same validation before they are compared, so the comparison works on
  // two normalized paths.
  if (expected_temp) {
    auto expected = validate_installation_path(*expected_temp);
    if (!expected) return std::unexpected(expected.error());
    if (!paths_equal(*expected, *normal))
      return fail("The original temporary directory differs from the player account environment. Restart setup from the normal desktop.");
  }
  if (auto ok = reject_reparse_points(p.fs, *normal); !ok) return std::unexpected(ok.error());
  return OriginalUser{sid, *normal};
}

std::expected<void, std::string> validate_launch(Platform& p, const InstallerContext& context) {
  auto user = original_user_environment(p, context.sid, context.temp);
  if (!user) return std::unexpected(user.error());
  return {};
}

// An elevated process stops after the check of the SID's form, since its own account may differ
// from the recorded one. Without elevation the SID must equal the process's own.
std::expected<void, std::string> check_recovery_account(Platform& p, std::string_view sid) {
  auto elevated = is_elevated(p.accounts);
  if (!elevated) return std::unexpected(elevated.error());
  const char* mismatch = "The recovery account does not match the original installer user.";
  if (!is_valid_account_sid(sid)) return fail(mismatch);
  if (*elevated) return {};
  auto own = own_user_sid(p.accounts);
  if (!own) return std::unexpected(own.error());
  if (*own != sid) return fail(mismatch);
  return {};
}

// D:P makes a protected DACL, which takes no entries from the parent folder, and OICI passes each
// entry on to files and subfolders. Administrators and SYSTEM get full access (FA); the account's
// mask leaves out WRITE_DAC (0x40000) and WRITE_OWNER (0x80000).
std::string verification_security(std::string_view sid) {
  return "D:P(A;OICI;0x1301bf;;;" + std::string(sid) + ")(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
}

std::expected<void, std::string> prepare_verification(Platform& p, const InstallerContext& context,
                                                      std::string_view nonce) {
  // The account is confirmed first, because the SID goes into the security descriptor and the
  // temporary folder becomes the parent of the new one.
  if (auto ok = validate_launch(p, context); !ok) return ok;
  if (!is_valid_account_sid(context.sid)) return fail("Invalid migration account SID.");
  if (!is_hyphenated_uuid(nonce)) return fail("Invalid migration verification identifier.");
  auto temp = validate_installation_path(context.temp);
  if (!temp) return std::unexpected(temp.error());
  const std::string path = join_path(*temp, "orvalinde-migration-" + std::string(nonce));
  if (auto ok = reject_reparse_points(p.fs, path); !ok) return ok;
  // The descriptor is passed with the creation itself, so the folder does not exist for a moment
  // with inherited permissions.
  if (auto made = p.fs.create_directory(path, verification_security(context.sid)); !made)
    return fail(step_error("Could not create the migration verification directory", made.error().code));
  return {};
}

}  // namespace stepwell::access
