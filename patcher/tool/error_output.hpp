#pragma once
// Prints an error chain on standard error, outermost layer first, one per line.

#include <iostream>

namespace patcher::tool {

template <class E>
int report_failure(const E& error) {
  for (const auto& line : error.chain()) std::cerr << line << '\n';
  return 1;
}

}  // namespace patcher::tool
