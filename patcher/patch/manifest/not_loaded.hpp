#pragma once
// Asking for the header, manifest, paths or chunk index of a reader that has
// not loaded is a programming error: callers load first and stop on failure.

namespace patcher::patch {

[[noreturn]] void manifest_not_loaded();

}  // namespace patcher::patch
