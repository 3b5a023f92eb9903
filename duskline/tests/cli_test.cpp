/*
 * Checks how the agent reads its command line and how it prints it. Parsing yields either the
 * launcher's pid, the token and the URL file, or a text that says what was wrong; a request for
 * help takes that second way too. The printing side has to hide the token in every form in which
 * it can be given.
 */
#include "duskline/cli/cli.hpp"

#include <gtest/gtest.h>

namespace {

using duskline::cli::parse;

std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> out{"/opt/duskline"};
  out.insert(out.end(), rest);
  return out;
}

TEST(DusklineCli, ParsesTheThreeOptionsInAnyOrderAndForm) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t pid;
    std::string token;
  };
  // The edges that are still accepted: one leading plus sign, pid 0, the largest 32-bit value, an
  // empty token, and a token that itself contains an equals sign.
  const Case cases[] = {
      {argv({"--launcher-pid", "4242", "--token", "abc", "--url-file", "/tmp/u.json"}), 4242, "abc"},
      {argv({"--url-file", "/tmp/u.json", "--token", "abc", "--launcher-pid", "4242"}), 4242, "abc"},
      {argv({"--launcher-pid=+17", "--token=abc", "--url-file=/tmp/u.json"}), 17, "abc"},
      {argv({"--launcher-pid", "0", "--token=", "--url-file", "/tmp/u.json"}), 0, ""},
      {argv({"--launcher-pid", "4294967295", "--token", "a=b", "--url-file", "/tmp/u.json"}), 4294967295u, "a=b"},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    ASSERT_TRUE(cli.has_value()) << cli.error();
    EXPECT_EQ(cli->launcher_pid, c.pid);
    EXPECT_EQ(cli->token, c.token);
    EXPECT_EQ(cli->url_file, "/tmp/u.json");
  }
}

TEST(DusklineCli, RejectsBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string needle;
  };
  // 4294967296 is one past the 32-bit range. Unlike the token, the URL file may not be empty, and
  // a repeated option is refused, not overridden by the later one.
  const Case cases[] = {
      {argv({"--launcher-pid", "-1", "--token", "a", "--url-file", "u"}), "--launcher-pid"},
      {argv({"--launcher-pid", "4294967296", "--token", "a", "--url-file", "u"}), "--launcher-pid"},
      {argv({"--launcher-pid", "12x", "--token", "a", "--url-file", "u"}), "--launcher-pid"},
      {argv({"--launcher-pid", "++1", "--token", "a", "--url-file", "u"}), "--launcher-pid"},
      {argv({"--launcher-pid", "1", "--token", "a"}), "--url-file"},
      {argv({"--launcher-pid", "1", "--token", "a", "--token", "b", "--url-file", "u"}), "multiple"},
      {argv({"--launcher-pid", "1", "--token", "a", "--url-file", ""}), "--url-file"},
      {argv({"--launcher-pid", "1", "--token", "a", "--url-file", "u", "extra"}), "extra"},
      {argv({"-p", "1", "--token", "a", "--url-file", "u"}), "-p"},
      {argv({"--launcher-pid", "1", "--token", "\xff", "--url-file", "u"}), "UTF-8"},
      {argv({"--launcher-pid", "1", "--token"}), "--token"},
      {argv({"--help"}), "Usage: Duskline --launcher-pid <LAUNCHER_PID> --token <TOKEN> --url-file <URL_FILE>"},
      {argv({"--launcher-pid", "1", "-h"}), "One-time token the launcher uses to prove its identity"},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    ASSERT_FALSE(cli.has_value()) << c.args[1];
    // Only a part of the message is compared, enough to show that it names the offending option or
    // argument.
    EXPECT_NE(cli.error().find(c.needle), std::string::npos) << cli.error();
  }
}

TEST(DusklineCli, RedactsTheTokenInBothForms) {
  // The URL file contains the same text as the first token and must come out unhidden: values are
  // redacted by the option they belong to, not by searching for the token.
  const auto args = argv({"--token", "s3cr\"t", "--token=other", "--url-file", "/x/s3cr\"t.json"});
  EXPECT_EQ(duskline::cli::format_list(duskline::cli::redacted_args(args)),
            R"(["/opt/duskline", "--token", "<redacted>", "--token=<redacted>", "--url-file", "/x/s3cr\"t.json"])");
  // Here the tokens come back raw, without the escaping of the list form, in command-line order.
  EXPECT_EQ(duskline::cli::token_values(args), (std::vector<std::string>{"s3cr\"t", "other"}));
}

TEST(DusklineCli, ListFormEscapesBackslashesAndQuotes) {
  // Raw strings, so the first item holds a single backslash, which doubles in the output.
  const std::vector<std::string> items{R"(C:\a)", R"(say "hi")"};
  EXPECT_EQ(duskline::cli::format_list(items), R"(["C:\\a", "say \"hi\""])");
}

}  // namespace
