/*
 * Checks the small commands that open addresses and folders, read text files and trim white space,
 * calling their functions directly without a dispatcher. Recorder stands in for the system's
 * opener, so nothing is really launched and a refused target shows as an empty list. The file
 * tests work on real files in a temporary folder.
 */
#include "launcher/shell/commands/simple_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.hpp"

namespace launcher::shell::commands {
namespace {

struct Recorder {
  std::vector<std::string> opened;
  bool fail = false;
  // The returned function keeps a pointer to this Recorder, which must therefore outlive it. A
  // target is recorded before the failure is returned, so failed tries are counted too.
  ShellOpener opener() {
    return [this](const std::string& target) -> std::expected<void, std::string> {
      opened.push_back(target);
      if (fail) return std::unexpected(std::string("shell_execute_failed:31"));
      return {};
    };
  }
};

TEST(OpenExternal, OnlyWebAddressesOpenAsWrittenAfterTrimming) {
  struct Case {
    const char* target;
    bool opened;
    const char* as;
  };
  // Trimming covers the no-break and ideographic spaces, and the scheme matches in any case, yet
  // the address is handed on with its capitals as written.
  const Case cases[] = {
      {"  https://example.invalid/a?b=1  ", true, "https://example.invalid/a?b=1"},
      {"\u00a0HTTP://Example.invalid/\u3000", true, "HTTP://Example.invalid/"},
      {"http://example.invalid", true, "http://example.invalid"},
      {"mailto:someone@example.invalid", false, nullptr},
      {"file:///etc/passwd", false, nullptr},
      {"example.invalid/page", false, nullptr},
      {"/usr/bin/xterm", false, nullptr},
      {"windowsdefender:", false, nullptr},
      {"javascript:alert(1)", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    EXPECT_EQ(open_external(c.target, recorder.opener()), c.opened) << c.target;
    if (c.opened) {
      EXPECT_EQ(recorder.opened, std::vector<std::string>{c.as});
    } else {
      EXPECT_TRUE(recorder.opened.empty()) << c.target;
    }
  }
}

TEST(OpenExternal, AFailingHandlerAnswersFalse) {
  Recorder recorder;
  recorder.fail = true;
  EXPECT_FALSE(open_external("https://example.invalid", recorder.opener()));
  // One entry means the opener was tried once and not called again after failing.
  EXPECT_EQ(recorder.opened.size(), 1u);
}

TEST(OpenPath, OnlyAnExistingFolderIsOpened) {
  testing_support::TempDir dir("orv-open-path");
  testing_support::write_file(dir / "setup.sh", "#!/bin/sh\n");
  Recorder recorder;
  EXPECT_TRUE(open_path("  " + dir.path().string() + " ", recorder.opener()));
  // The script exists but is a file, so it must never reach the opener.
  EXPECT_FALSE(open_path((dir / "setup.sh").string(), recorder.opener()));
  EXPECT_FALSE(open_path((dir / "missing").string(), recorder.opener()));
  EXPECT_FALSE(open_path("   ", recorder.opener()));
  EXPECT_EQ(recorder.opened, std::vector<std::string>{dir.path().string()});
}

TEST(TextFiles, ReadOnlyWholeValidUtf8RegularFiles) {
  testing_support::TempDir dir("orv-read-text");
  testing_support::write_file(dir / "a" / "note.txt", "h\xc3\xa9llo\n");
  testing_support::write_file(dir / "bad.txt", "\xff\xfe");
  // One byte over the limit is enough for null; the text is not cut to fit.
  testing_support::write_file(dir / "big.txt", std::string(kMaxTextFileBytes + 1, 'x'));
  // A plain blocking open of a pipe without a writer would hang the test, so this case also shows
  // that reading does not wait on it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto root = dir.path().string();
  EXPECT_EQ(read_text_file({root, "a", "note.txt"}), "h\xc3\xa9llo\n");
  // An absolute segment replaces what was built so far.
  EXPECT_EQ(read_text_file({"/nowhere", root + "/a", "note.txt"}), "h\xc3\xa9llo\n");
  for (const auto& segments : std::vector<std::vector<std::string>>{
           {}, {root}, {root, "bad.txt"}, {root, "missing"}, {root, "pipe"}, {root, "big.txt"}}) {
    EXPECT_TRUE(read_text_file(segments).is_null()) << (segments.empty() ? "none" : segments.back());
  }
  // A folder counts as existing here, although read_text_file answers null for it.
  EXPECT_TRUE(check_file_exists({root}));
  EXPECT_TRUE(check_file_exists({root, "a", "note.txt"}));
  EXPECT_FALSE(check_file_exists({root, "missing"}));
  EXPECT_FALSE(check_file_exists({}));
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("\t\n x \u2003"), "x");
  EXPECT_EQ(trim_white_space("\u00a0"), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  // These are the first two bytes of U+2003 (e2 80 83), the space trimmed above.
  EXPECT_EQ(trim_white_space("\xe2\x80"), "\xe2\x80");  // a cut sequence stays
}

}  // namespace
}  // namespace launcher::shell::commands
