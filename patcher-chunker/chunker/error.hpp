#pragma once
// The chunker's error value. Variants mirror what callers convert into the
// patcher's own error one by one, so the order and payloads matter.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/io_error.hpp"

namespace patcher_chunker {

class PatchChunkerError {
 public:
  struct Io {
    runtime::IoError error;
  };
  struct InvalidData {
    std::string message;
  };
  struct InvalidState {
    std::string message;
  };
  struct WithContext {
    std::string context;
    // Shared so that errors stay cheap to copy; the inner value is never changed.
    std::shared_ptr<const PatchChunkerError> inner;
  };
  using Variant = std::variant<Io, InvalidData, InvalidState, WithContext>;

  explicit PatchChunkerError(Variant value) : value_(std::move(value)) {}

  static PatchChunkerError io(runtime::IoError error) { return PatchChunkerError(Io{std::move(error)}); }
  static PatchChunkerError invalid_data(std::string message) {
    return PatchChunkerError(InvalidData{std::move(message)});
  }
  static PatchChunkerError invalid_state(std::string message) {
    return PatchChunkerError(InvalidState{std::move(message)});
  }
  // Wraps this error in a layer that names the step that failed.
  PatchChunkerError with_context(std::string context) && {
    auto inner = std::make_shared<const PatchChunkerError>(std::move(*this));
    return PatchChunkerError(WithContext{std::move(context), std::move(inner)});
  }

  const Variant& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // Display text of the outermost layer.
  std::string to_string() const;
  // Outermost layer first, the innermost error's display text last.
  std::vector<std::string> chain() const;

 private:
  Variant value_;
};

}  // namespace patcher_chunker
