/*
 * Turns the argument list into a checked Cli, and prepares the same list for logging without its
 * token. parse() collects raw values first, then checks that none is missing, and only then
 * interprets them; the first problem found is the one returned. split() is shared by parse(),
 * token_values() and redacted_args(), so the three recognise the joined form alike.
 */
#include "duskline/cli/cli.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/process_text.hpp"

namespace duskline::cli {
namespace {

constexpr std::string_view kUsage = "Usage: Duskline --launcher-pid <LAUNCHER_PID> --token <TOKEN> --url-file <URL_FILE>";

struct OptionSpec {
  std::string_view name;
  std::string_view value_name;
};
// The order is fixed: parse() stores values by index here and later reads 0 as the pid, 1 as the
// token and 2 as the path. Missing options are also reported in this order.
constexpr OptionSpec kOptions[] = {{"--launcher-pid", "LAUNCHER_PID"}, {"--token", "TOKEN"}, {"--url-file", "URL_FILE"}};

std::string failure(std::string_view what) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.", what, kUsage);
}

// A whole number in 0..4294967295, read as a signed 64-bit number first; a
// leading plus sign is allowed.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // std::from_chars does not accept a plus sign, so a single one is removed by hand; "+12" gives
  // 12, while "++12" is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Stopping short of the end means trailing text, as in "12x", and a number too large for 64 bits
  // sets `ec`.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  // The wider type makes this test possible: 4294967296 is refused here instead of wrapping to 0
  // in the cast.
  if (value < 0 || value > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Splits "--name=value" into its parts; nothing for anything else.
struct Split {
  std::string_view name;
  // Present but empty for "--name=", absent when there is no equals sign; callers take the next
  // argument only in the second case.
  std::optional<std::string_view> joined;
};
// Cuts at the first equals sign, so "--token=a=b" gives "--token" and "a=b". The parts are views
// into `arg` and last only as long as its text.
Split split(std::string_view arg) {
  const auto eq = arg.find('=');
  if (arg.starts_with("--") && eq != std::string_view::npos) return {arg.substr(0, eq), arg.substr(eq + 1)};
  return {arg, std::nullopt};
}

}  // namespace

std::string help_text() {
  std::string out = fmt::format("{}\n\nOptions:\n", kUsage);
  out += "      --launcher-pid <LAUNCHER_PID>  PID of the launcher process to monitor for liveness\n";
  out += "      --token <TOKEN>                One-time token the launcher uses to prove its identity\n";
  out += "      --url-file <URL_FILE>          File path where the sidecar writes its API base URL\n";
  out += "  -h, --help                         Print help\n";
  return out;
}

std::expected<Cli, std::string> parse(std::span<const std::string> args) {
  std::optional<std::string> values[3];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Arguments are taken left to right, so an earlier mistake is reported before a later help
    // request. A "--help" standing where an option's value is expected is taken as that value.
    if (arg == "-h" || arg == "--help") return std::unexpected(help_text());
    const auto [name, joined] = split(arg);
    // 3 is one past the last option and means that no name matched.
    std::size_t which = 3;
    for (std::size_t k = 0; k < 3; ++k) {
      if (name == kOptions[k].name) which = k;
    }
    if (which == 3) return std::unexpected(failure(fmt::format("unexpected argument '{}' found", platform::utf8_lossy(arg))));
    const auto& spec = kOptions[which];
    // Tests whether a value was stored, not whether it has text, so an empty first value still
    // makes the second one a repeat.
    if (values[which])
      return std::unexpected(failure(fmt::format("the argument '{} <{}>' cannot be used multiple times", spec.name, spec.value_name)));
    std::string value;
    if (joined) {
      value = std::string(*joined);
    } else {
      if (i + 1 >= args.size())
        return std::unexpected(failure(fmt::format("a value is required for '{} <{}>' but none was supplied", spec.name, spec.value_name)));
      // Moves past the value so that the loop does not read it as an option.
      value = args[++i];
    }
    if (!platform::is_valid_utf8(value))
      return std::unexpected(failure(fmt::format("invalid UTF-8 was detected in the value of '{} <{}>'", spec.name, spec.value_name)));
    values[which] = std::move(value);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (!values[k])
      return std::unexpected(failure(fmt::format("the following required argument was not provided: {} <{}>", kOptions[k].name, kOptions[k].value_name)));
  }
  Cli cli;
  // The pid is interpreted only after all three options are known to be present, so a missing
  // option is reported ahead of a malformed pid.
  const auto pid = parse_pid(*values[0]);
  if (!pid)
    return std::unexpected(failure(fmt::format("invalid value '{}' for '--launcher-pid <LAUNCHER_PID>': not a whole number in 0..4294967295", *values[0])));
  cli.launcher_pid = *pid;
  cli.token = std::move(*values[1]);
  if (values[2]->empty())
    return std::unexpected(failure("invalid value '' for '--url-file <URL_FILE>': the path must not be empty"));
  cli.url_file = std::filesystem::path(*values[2]);
  return cli;
}

// Unlike parse(), this keeps going over repeats and unknown arguments, so it also serves a command
// line that parse() refuses. A final --token with nothing after it adds nothing.
std::vector<std::string> token_values(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto [name, joined] = split(args[i]);
    if (name != "--token") continue;
    if (joined) {
      out.emplace_back(*joined);
    } else if (i + 1 < args.size()) {
      out.push_back(args[++i]);
    }
  }
  return out;
}

std::vector<std::string> redacted_args(std::span<const std::string> args) {
  std::vector<std::string> out(args.begin(), args.end());
  for (std::size_t i = 1; i < out.size(); ++i) {
    const auto [name, joined] = split(out[i]);
    if (name != "--token") continue;
    if (joined) {
      // `name` and `joined` are views into this string and must not be used after the assignment.
      out[i] = "--token=<redacted>";
    } else if (i + 1 < out.size()) {
      out[++i] = "<redacted>";
    }
  }
  return out;
}

// An empty list gives "[]". Invalid UTF-8 is replaced before escaping, and characters other than
// backslash and quote are copied as they are.
std::string format_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : platform::utf8_lossy(items[i])) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace duskline::cli
