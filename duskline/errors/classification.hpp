#pragma once
// The error classification: which client-facing ErrorCode an AgentError
// stands for. The walk goes from the outermost link inwards; the first link
// whose type the table knows decides (a CodedError its own code, a
// PatcherError by the patcher table, an IoError by its operating-system
// code, an HTTP failure registry_unavailable, a JSON failure
// metadata_corrupted, a download-engine failure download_failed, a
// game-launch failure verification_failed); a chain of nothing known is
// internal_error.

#include <cstdint>

#include "duskline/errors/agent_error.hpp"

namespace duskline::errors {

ErrorCode error_code_for(const AgentError& error);

// The code of one PatcherError by the patcher table alone.
ErrorCode patcher_error_code(const patcher::patch::PatcherError& error);

// The input/output rule: by the raw operating-system code when there is one,
// else permission_denied for the kind PermissionDenied and io_error for the rest.
ErrorCode io_error_code(const runtime::IoError& error);

// Raw operating-system codes. The Windows table (5, 13, 19 permission_denied;
// 32, 33 file_locked; 28, 39, 112, 1816 disk_full) and the POSIX errno table
// (EACCES, EPERM, EROFS permission_denied; EBUSY, ETXTBSY file_locked;
// ENOSPC, EDQUOT disk_full); everything else io_error. raw_os_error_code
// applies the table of the system the agent runs on.
ErrorCode windows_os_error_code(std::int32_t code);
ErrorCode errno_error_code(std::int32_t code);
ErrorCode raw_os_error_code(std::int32_t code);

// True when any link of the chain is a JSON reading or writing failure.
bool chain_has_json_error(const AgentError& error);

}  // namespace duskline::errors
