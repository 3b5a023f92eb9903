#pragma once
// One run of the helper: command line in, exit code and the one line for
// standard error out. Nothing is printed here; main() writes the result.

#include "stepwell/windows/platform.hpp"

#include <string>
#include <vector>

namespace stepwell {

struct RunResult {
  int exit_code = 0;
  std::string message;  // written with a line feed when not empty
};

// `command_line` is the split command line, program path first.
RunResult run(windows::Platform& platform, const std::vector<std::u16string>& command_line);

}  // namespace stepwell
