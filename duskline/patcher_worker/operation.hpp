#pragma once
// WorkerOperation: what a patcher command does and for which product. Two
// commands are the same operation when kind and product are equal; the pair
// keys the worker's request map.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace duskline::patcher_worker {

using ProductId = std::array<std::uint8_t, 16>;

// The hyphenated lower-case form of a product id.
std::string product_id_text(const ProductId& id);

enum class WorkerOperationOrigin : std::uint8_t { Background = 0, UserRequest = 1 };

enum class WorkerOperationKind : std::uint8_t {
  CheckBackground = 0,   // Check with origin Background
  CheckUserRequest = 1,  // Check with origin UserRequest
  Patch = 2,
  BackgroundDownload = 3,
};

constexpr WorkerOperationKind check_kind(WorkerOperationOrigin origin) {
  return origin == WorkerOperationOrigin::Background ? WorkerOperationKind::CheckBackground
                                                     : WorkerOperationKind::CheckUserRequest;
}
constexpr bool is_check(WorkerOperationKind kind) {
  return kind == WorkerOperationKind::CheckBackground || kind == WorkerOperationKind::CheckUserRequest;
}

struct WorkerOperation {
  WorkerOperationKind kind = WorkerOperationKind::CheckBackground;
  ProductId product_id{};
  bool operator==(const WorkerOperation&) const = default;
};

// "Check(Background)", "Check(UserRequest)", "Patch", "BackgroundDownload".
std::string render(WorkerOperationKind kind);
// "Background", "UserRequest".
std::string render(WorkerOperationOrigin origin);
// "WorkerOperation { kind: Patch, product_id: <uuid> }".
std::string render(const WorkerOperation& operation);

struct WorkerOperationHash {
  std::size_t operator()(const WorkerOperation& op) const noexcept;
};

}  // namespace duskline::patcher_worker
