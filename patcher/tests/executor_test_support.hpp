#pragma once
// Helpers shared by the executor tests: bytes, and the shared temporary
// directory and coroutine runner of testing/support.

#include <cstdint>
#include <string_view>
#include <vector>

#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher::patch::executor::test {

using testing_support::TempDir;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using testing_support::run_on;

}  // namespace patcher::patch::executor::test
