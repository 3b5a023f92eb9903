#pragma once
// The exclusion lists of a check or patch record: paths patching must never
// delete (the marker, the player's screenshots, logs, saves and the like),
// file patterns the verifier leaves alone, and the install's own deletion
// exceptions. Patterns use "/", are relative to the install root and follow
// the patcher's glob syntax; a plain path comes with "<path>/**" so the
// folder and everything below it are covered. Every pattern added here
// carries 0 in both numeric attributes. Presence is exact text equality, so
// applying a function twice adds nothing.

#include <string>
#include <vector>

#include "patcher/patch/operations/request.hpp"

namespace duskline::operations::patch {

using ExclusionPattern = patcher::patch::updater::PatternEntry;

// "Orvalinde.ok", then each built-in folder and "<folder>/**".
void ensure_default_deletion_exceptions(std::vector<ExclusionPattern>& patterns);
// "*.log", "*.ini", "*.txt", "*.md", "*.pdf".
void ensure_default_file_exceptions(std::vector<ExclusionPattern>& patterns);
// Each exception with "\" as "/" and no "/" at either end (skipped when
// nothing is left), plus "<it>/**" unless it holds "*", "?" or "[".
void merge_deletion_exceptions(const std::vector<std::string>& exceptions, std::vector<ExclusionPattern>& patterns);

}  // namespace duskline::operations::patch
