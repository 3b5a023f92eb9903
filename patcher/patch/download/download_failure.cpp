/*
 * Renders a recorded transport failure as text, one form for display and one for debugging, by
 * visiting the variant with one lambda per alternative. With no catch-all lambda, a new
 * alternative fails to compile until both visitors handle it.
 */
#include "patcher/patch/download/download_failure.hpp"

#include <fmt/format.h>

#include "patcher/patch/error/debug_format.hpp"
#include "runtime/overloaded.hpp"

namespace patcher::patch {

using debug_format::quote;
using runtime::Overloaded;

std::string PatchDownloadError::to_string() const {
  using namespace download_failure;
  return std::visit(Overloaded{
                        [](const HttpRequest& e) { return fmt::format("http request failed: {}", e.message); },
                        [](const HttpStatus& e) { return fmt::format("http status {} for {}", e.status, e.url); },
                        [](const HttpBodyRead& e) { return fmt::format("http body read failed: {}", e.message); },
                    },
                    value);
}

std::string PatchDownloadError::debug_string() const {
  using namespace download_failure;
  // The doubled braces are fmt's escape for literal ones. Strings pass through quote here, while
  // to_string inserts them raw.
  return std::visit(
      Overloaded{
          [](const HttpRequest& e) { return "HttpRequest(" + quote(e.message) + ")"; },
          [](const HttpStatus& e) { return fmt::format("HttpStatus {{ status: {}, url: {} }}", e.status, quote(e.url)); },
          [](const HttpBodyRead& e) { return "HttpBodyRead(" + quote(e.message) + ")"; },
      },
      value);
}

}  // namespace patcher::patch
