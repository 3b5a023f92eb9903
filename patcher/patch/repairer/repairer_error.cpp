/*
 * Renders a repairer error as text and hands out its cause. Both text functions visit the variant
 * with one lambda per alternative and no catch-all, so a new alternative doesn't compile until
 * both have a case for it. The display text is fixed and leaves the cause out; the debug text
 * nests the cause's own debug string, and source() lets a caller walk down the chain.
 */
#include "patcher/patch/repairer/repairer_error.hpp"

#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/overloaded.hpp"

namespace patcher::patch {

using runtime::Overloaded;

std::string PatchRepairerError::to_string() const {
  using namespace repairer_error;
  return std::visit(Overloaded{
                        [](const DatabaseNull&) -> std::string { return "Argument database can't be null"; },
                        [](const ManifestNull&) -> std::string { return "Argument manifest can't be null"; },
                        [](const PurgeFailed&) -> std::string { return "Error purging database"; },
                        [](const RebuildFailed&) -> std::string { return "Error rebuilding patch database"; },
                        [](const RechunkFiles&) -> std::string { return "Error rechunking files"; },
                        [](const DeleteFiles&) -> std::string { return "Error deleting files"; },
                        [](const CommitTransaction&) -> std::string { return "Error committing database transaction"; },
                    },
                    value);
}

// Recurses into the cause: a failed purge reads PurgeFailed { source: X }, where X is the inner
// error in its own debug form. The two cases with a cause dereference it, so source must hold an
// error.
std::string PatchRepairerError::debug_string() const {
  using namespace repairer_error;
  return std::visit(Overloaded{
                        [](const DatabaseNull&) -> std::string { return "DatabaseNull"; },
                        [](const ManifestNull&) -> std::string { return "ManifestNull"; },
                        [](const PurgeFailed& e) { return "PurgeFailed { source: " + e.source->debug_string() + " }"; },
                        [](const RebuildFailed& e) {
                          return "RebuildFailed { source: " + e.source->debug_string() + " }";
                        },
                        [](const RechunkFiles&) -> std::string { return "RechunkFiles"; },
                        [](const DeleteFiles&) -> std::string { return "DeleteFiles"; },
                        [](const CommitTransaction&) -> std::string { return "CommitTransaction"; },
                    },
                    value);
}

// Null for the five alternatives that carry no cause. The pointer is borrowed from value, so don't
// keep it once this error is changed or destroyed.
const PatcherError* PatchRepairerError::source() const {
  if (auto* e = std::get_if<repairer_error::PurgeFailed>(&value)) return e->source.get();
  if (auto* e = std::get_if<repairer_error::RebuildFailed>(&value)) return e->source.get();
  return nullptr;
}

}  // namespace patcher::patch
