/*
 * Turns worker operations into text for people to read and into hash values for the request map.
 */
#include "duskline/patcher_worker/operation.hpp"

#include <fmt/format.h>

#include <string_view>

namespace duskline::patcher_worker {

std::string product_id_text(const ProductId& b) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits; 32 digits and 4
    // hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string render(WorkerOperationKind kind) {
  switch (kind) {
    case WorkerOperationKind::CheckBackground: return "Check(Background)";
    case WorkerOperationKind::CheckUserRequest: return "Check(UserRequest)";
    case WorkerOperationKind::Patch: return "Patch";
    case WorkerOperationKind::BackgroundDownload: return "BackgroundDownload";
  }
  return "Patch";
}

std::string render(WorkerOperationOrigin origin) {
  return origin == WorkerOperationOrigin::Background ? "Background" : "UserRequest";
}

std::string render(const WorkerOperation& op) {
  return fmt::format("WorkerOperation {{ kind: {}, product_id: {} }}", render(op.kind), product_id_text(op.product_id));
}

// Mixes in the same two fields that equality compares, so equal operations hash alike, as an
// unordered map requires.
std::size_t WorkerOperationHash::operator()(const WorkerOperation& op) const noexcept {
  std::size_t h = static_cast<std::size_t>(op.kind);
  for (auto b : op.product_id) h = h * 131 + b;
  return std::hash<std::size_t>{}(h);
}

}  // namespace duskline::patcher_worker
