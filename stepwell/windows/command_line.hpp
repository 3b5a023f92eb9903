#pragma once
// Splitting a raw command line into arguments by the C runtime's rules for
// quotes and backslashes. Pure: no process state is read here.

#include <string>
#include <string_view>
#include <vector>

namespace stepwell::windows {

// Every argument, the program path first.
std::vector<std::u16string> split_command_line(std::u16string_view line);

}  // namespace stepwell::windows
