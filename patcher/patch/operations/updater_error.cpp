/*
 * Renders updater errors as text in two forms. The plain form gives a fixed sentence or the stored
 * message alone, while the debug form also names the variant's alternative and, for a failed
 * verification or update, its kind. Both visit the variant with one lambda per alternative, so a
 * new alternative does not compile until both forms handle it.
 */
#include "patcher/patch/operations/updater_error.hpp"

#include <fmt/format.h>

#include "patcher/patch/error/debug_format.hpp"
#include "runtime/overloaded.hpp"

namespace patcher::patch {

using debug_format::quote;
using runtime::Overloaded;

std::string_view verify_failure_kind_name(VerifyFailureKind kind) {
  switch (kind) {
    case VerifyFailureKind::GenericIo: return "GenericIo";
    case VerifyFailureKind::FilesystemState: return "FilesystemState";
    case VerifyFailureKind::PermissionDenied: return "PermissionDenied";
    case VerifyFailureKind::MissingPath: return "MissingPath";
    case VerifyFailureKind::RepairRequired: return "RepairRequired";
    case VerifyFailureKind::ResourceBusy: return "ResourceBusy";
  }
  // Reached only by a value outside the enumerators, such as a number cast to the enum.
  return "GenericIo";
}

bool is_repairable(VerifyFailureKind kind) {
  // A kind added later counts as not repairable until it is listed here.
  return kind == VerifyFailureKind::GenericIo || kind == VerifyFailureKind::MissingPath ||
         kind == VerifyFailureKind::RepairRequired;
}

std::string PatchUpdaterError::to_string() const {
  using namespace updater_error;
  // std::visit needs the same return type from every lambda, so the two that return literals spell
  // out std::string.
  return std::visit(Overloaded{
                        [](const DatabaseNull&) -> std::string { return "Argument database can't be null"; },
                        [](const ManifestNull&) -> std::string { return "Argument manifest can't be null"; },
                        [](const VerifyFailed& e) { return e.message; },
                        [](const UpdateFailed& e) { return e.message; },
                    },
                    value);
}

std::string PatchUpdaterError::debug_string() const {
  using namespace updater_error;
  return std::visit(Overloaded{
                        [](const DatabaseNull&) -> std::string { return "DatabaseNull"; },
                        [](const ManifestNull&) -> std::string { return "ManifestNull"; },
                        [](const VerifyFailed& e) {
                          // Doubled braces are fmt's escape for one literal brace.
                          return fmt::format("VerifyFailed {{ kind: {}, message: {} }}",
                                             verify_failure_kind_name(e.kind), quote(e.message));
                        },
                        [](const UpdateFailed& e) {
                          return fmt::format("UpdateFailed {{ kind: {}, message: {} }}",
                                             verify_failure_kind_name(e.kind), quote(e.message));
                        },
                    },
                    value);
}

}  // namespace patcher::patch
