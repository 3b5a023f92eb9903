/*
 * Converts between an argument list and one Windows parameter text, in both directions. Joining
 * quotes the arguments in turn and puts a blank between them, while splitting walks the text once
 * with an index and two state flags. Splitting a joined text gives the original list back, which
 * is why an empty argument is written as a pair of quotes.
 */
#include "platform/process/command_line.hpp"

namespace platform::process {

std::string quote_windows_argument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  if (argument.find_first_of(" \t\"") == std::string_view::npos) return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote gives 2 * 1 + 1 = 3: the first two read back as one, the
      // third makes the quote literal.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so undoubled trailing backslashes would be read as escaping it.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string join_windows_arguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) out += ' ';
    out += quote_windows_argument(arguments[i]);
  }
  return out;
}

std::vector<std::string> split_windows_arguments(std::string_view parameters) {
  std::vector<std::string> out;
  std::string current;
  bool in_argument = false;  // an argument has begun (even an empty quoted one)
  bool quoted = false;
  std::size_t i = 0;
  while (i < parameters.size()) {
    const char c = parameters[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_argument) out.push_back(std::move(current));
      current.clear();
      in_argument = false;
      ++i;
      continue;
    }
    in_argument = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < parameters.size() && parameters[i] == '\\') ++n, ++i;
      if (i < parameters.size() && parameters[i] == '"') {
        current.append(n / 2, '\\');
        // With an even count, i stays on the quote and the next pass lets it open or close.
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < parameters.size() && parameters[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (in_argument) out.push_back(std::move(current));
  return out;
}

}  // namespace platform::process
