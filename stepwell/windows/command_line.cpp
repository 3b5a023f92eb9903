#include "stepwell/windows/command_line.hpp"

namespace stepwell::windows {

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };

  // The program path: quotes only toggle quoting; it ends at the first blank
  // or tab outside quotes.
  {
    std::u16string program;
    bool quoted = false;
    for (; i < n; ++i) {
      char16_t c = line[i];
      if (c == u'"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && blank(c)) break;
      program.push_back(c);
    }
    args.push_back(std::move(program));
  }

  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (!quoted && blank(c)) break;
      if (c == u'\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == u'\\') ++slashes, ++i;
        if (i < n && line[i] == u'"') {
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
          // An even count leaves the quote to the next turn, which toggles.
        } else {
          arg.append(slashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg.push_back(u'"');  // a doubled quote inside quotes is one literal quote
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace stepwell::windows
