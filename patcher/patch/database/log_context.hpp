#pragma once
// Spans for asynchronous code. A coroutine may resume on another thread, so
// it never keeps a Span entered across a suspension; it carries the log
// Context instead and enters it only around synchronous stretches (and the
// blocking closures it starts enter it on their own thread).

#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"

namespace patcher::patch::database {

// `parent` with one more info-level span below it.
inline runtime::log::Context span_context(const runtime::log::Context& parent, std::string_view target,
                                          std::string name, std::vector<runtime::log::Field> fields = {}) {
  runtime::log::ContextGuard guard(parent);
  runtime::log::Span span(runtime::log::Level::Info, target, std::move(name), std::move(fields));
  return runtime::log::current();
}

inline std::vector<runtime::log::Field> cpu_category() { return {runtime::log::field("category", "cpu")}; }

}  // namespace patcher::patch::database

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch::database {

// The whole chain of an error on one line, for the `error` field of events.
inline std::string error_text(const PatcherError& error) {
  std::string out;
  for (const auto& layer : error.chain()) {
    if (!out.empty()) out += ": ";
    out += layer;
  }
  return out;
}

}  // namespace patcher::patch::database
