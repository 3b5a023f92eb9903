/*
 * Renders an error as text, either the outermost layer alone or every layer of context down to the
 * root cause.
 */
#include "patcher-chunker/chunker/error.hpp"

#include <fmt/format.h>
#include "runtime/overloaded.hpp"

namespace patcher_chunker {

namespace {
using runtime::Overloaded;
}  // namespace

std::string PatchChunkerError::to_string() const {
  return std::visit(Overloaded{
                        [](const Io& v) { return v.error.to_string(); },
                        [](const InvalidData& v) { return fmt::format("Invalid data: {}", v.message); },
                        [](const InvalidState& v) { return fmt::format("Invalid state: {}", v.message); },
                        [](const WithContext& v) { return v.context; },
                    },
                    value_);
}

// Outermost first: context "a" around context "b" around InvalidData "c" gives "a", "b", "Invalid
// data: c". Each WithContext must hold an inner error, since the loop follows it without a null
// check.
std::vector<std::string> PatchChunkerError::chain() const {
  std::vector<std::string> out;
  const PatchChunkerError* layer = this;
  while (const auto* ctx = layer->get_if<WithContext>()) {
    out.push_back(ctx->context);
    layer = ctx->inner.get();
  }
  out.push_back(layer->to_string());
  return out;
}

}  // namespace patcher_chunker
