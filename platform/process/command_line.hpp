#pragma once
// Windows command lines: how one argument is quoted so that a Windows
// program reads it back unchanged, and the reverse, the splitting rules the
// Windows runtime applies to everything after the program name. Installers
// and games receive their arguments as one parameter text on Windows; on
// Linux the same text is split by these rules into the argument vector, so
// both systems hand a program the same list.

#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// One argument in the form the splitting rules read back unchanged: an empty
// argument becomes "" (two double quotes); one without blank, tab or double
// quote stays as it is; any other is wrapped in double quotes, a double quote
// inside gets a backslash, and the backslashes before an inner or the closing
// quote are doubled.
std::string quote_windows_argument(std::string_view argument);

// Every argument quoted and joined with single blanks; empty for no argument.
std::string join_windows_arguments(const std::vector<std::string>& arguments);

// The reverse: blanks and tabs outside quotes separate arguments; a double
// quote opens or closes a quoted part (inside one, two double quotes give one
// literal quote); 2n backslashes before a double quote give n backslashes and
// the quote acts, 2n+1 give n backslashes and a literal quote; other
// backslashes are literal.
std::vector<std::string> split_windows_arguments(std::string_view parameters);

}  // namespace platform::process
