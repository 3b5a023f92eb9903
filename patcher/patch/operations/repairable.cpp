/*
 * Judges whether a failed update can be answered with a repair. is_repairable_update_error strips
 * the context from the error and picks a test by its type, with OS codes going through
 * is_unrepairable_os_code; an error type that has no test here is not repairable.
 */
#include "patcher/patch/operations/repairable.hpp"

#include <cerrno>

namespace patcher::patch::updater {

bool is_unrepairable_os_code(int code) {
#ifdef _WIN32
  switch (code) {
    case 5: case 32: case 33: case 39: case 112: case 1224: return true;
    default: return false;
  }
#else
  switch (code) {
    case EACCES: case EPERM: case EBUSY: case ETXTBSY: case ENOSPC: case EDQUOT: case EROFS: return true;
    default: return false;
  }
#endif
}

bool is_repairable_update_error(const PatcherError& error) {
  const PatcherError& inner = error.without_context();
  if (const auto* io = inner.get_if<PatcherError::Io>()) {
    // A code of 0 is taken as no OS code, so the kind decides instead. Otherwise, on POSIX, ENOSPC
    // gives false, while EIO, which is not listed, gives true.
    if (io->error.raw_os_error != 0) return !is_unrepairable_os_code(io->error.raw_os_error);
    return io->error.kind != runtime::IoErrorKind::PermissionDenied;
  }
  if (const auto* access = inner.get_if<PatcherError::WindowsFileAccess>()) {
    return !is_unrepairable_os_code(access->info.raw_os_error);
  }
  if (const auto* cache = inner.get_if<PatcherError::ChunkCache>()) {
    return std::holds_alternative<cache_error::EntryMissing>(cache->error.value);
  }
  if (const auto* updater = inner.get_if<PatcherError::PatchUpdater>()) {
    if (const auto* v = std::get_if<updater_error::VerifyFailed>(&updater->error.value)) return is_repairable(v->kind);
    if (const auto* u = std::get_if<updater_error::UpdateFailed>(&updater->error.value)) return is_repairable(u->kind);
    return false;
  }
  return false;
}

}  // namespace patcher::patch::updater
