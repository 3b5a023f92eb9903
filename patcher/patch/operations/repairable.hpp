#pragma once
// Which failures of an update a full repair can cure. A failure that comes
// from outside the install (access denied, a file held by another process,
// a full disk) is not one of them: repairing would not help and would cost
// a rescan of every file.

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch::updater {

// Operating-system codes that no repair cures: access denied, sharing and
// lock violations, a full disk, a mapped file; the Windows numbers and their
// POSIX counterparts.
bool is_unrepairable_os_code(int code);

bool is_repairable_update_error(const PatcherError& error);

}  // namespace patcher::patch::updater
