#pragma once
// Runs a program to completion and captures what it printed (tests only).

#include <string>
#include <vector>

namespace testing_support {

struct CommandResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// argv[0] is looked up on PATH. `input` is written to its standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {});

// Path of a program built by this project (build/bin/<name>).
std::string built_program(const std::string& name);

}  // namespace testing_support
