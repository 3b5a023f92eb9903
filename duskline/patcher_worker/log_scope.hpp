#pragma once
// Log spans for the worker's coroutines. A runtime::log::Span is current on
// one thread only, and a coroutine may resume on another, so the worker keeps
// each span as a log Context and enters it just around its own events.

#include <string_view>
#include <utility>
#include <vector>

#include "runtime/log.hpp"

namespace duskline::patcher_worker {

// The context of a new span nested in `parent`.
inline runtime::log::Context span_context(const runtime::log::Context& parent, std::string_view target,
                                          std::string name, std::vector<runtime::log::Field> fields = {}) {
  runtime::log::ContextGuard enter(parent);
  runtime::log::Span span(runtime::log::Level::Info, target, std::move(name), std::move(fields));
  return runtime::log::current();
}

inline void debug_in(const runtime::log::Context& context, std::string_view target, std::string_view message,
                     runtime::log::Fields fields = {}) {
  runtime::log::ContextGuard enter(context);
  runtime::log::debug(target, message, fields);
}

}  // namespace duskline::patcher_worker
