/*
 * Checks how an API base URL is accepted from JSON text, read from a file and turned into a health
 * address, and which folder url_directory settles on. The content cases are pure text and touch no
 * disk; the file and folder tests build real entries inside a temporary folder. The folder test is
 * one sequence in which later steps reuse what earlier calls left behind, so its steps cannot be
 * reordered.
 */
#include "launcher/services/linux/url_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support/temp_dir.hpp"

namespace {

namespace svc = launcher::services;

// `expected` is the URL exactly as written, trailing slash included, or nullopt where the text
// must be refused. `name` becomes part of the test's name, so it has to be unique and made of
// letters, digits and underscores.
struct UrlCase {
  const char* name;
  std::string content;
  std::optional<std::string> expected;
};

class UrlFileContent : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlFileContent, AcceptsOnlyALoopbackHttpBase) {
  EXPECT_EQ(svc::parse_api_base_url(GetParam().content), GetParam().expected);
}

// The URL is pasted in without JSON escaping, so a case holding a quote or a backslash would test
// broken JSON instead of its URL.
std::string file_of(const std::string& url) { return R"({"api_base_url":")" + url + R"("})"; }

INSTANTIATE_TEST_SUITE_P(
    Launcher, UrlFileContent,
    ::testing::Values(UrlCase{"plain", file_of("http://127.0.0.1:49731"), "http://127.0.0.1:49731"},
                      UrlCase{"ipv6_slash", file_of("http://[::1]:49731/"), "http://[::1]:49731/"},
                      UrlCase{"spaces_around", " \n" + file_of("http://127.0.0.1:5") + "\n", "http://127.0.0.1:5"},
                      UrlCase{"localhost", file_of("http://localhost:49731"), std::nullopt},
                      UrlCase{"https", file_of("https://127.0.0.1:49731"), std::nullopt},
                      UrlCase{"no_port", file_of("http://127.0.0.1"), std::nullopt},
                      UrlCase{"port_80", file_of("http://127.0.0.1:80"), std::nullopt},
                      UrlCase{"port_0", file_of("http://127.0.0.1:0"), std::nullopt},
                      UrlCase{"path", file_of("http://127.0.0.1:5/api"), std::nullopt},
                      UrlCase{"empty_query", file_of("http://127.0.0.1:5/?"), std::nullopt},
                      UrlCase{"fragment", file_of("http://127.0.0.1:5/#x"), std::nullopt},
                      UrlCase{"user", file_of("http://me@127.0.0.1:5"), std::nullopt},
                      UrlCase{"number", R"({"api_base_url":5})", std::nullopt},
                      UrlCase{"array", R"(["http://127.0.0.1:5"])", std::nullopt},
                      UrlCase{"empty", "", std::nullopt},
                      UrlCase{"bom", "\xEF\xBB\xBF" + file_of("http://127.0.0.1:5"), std::nullopt},
                      UrlCase{"trailing", file_of("http://127.0.0.1:5") + " x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlFile, ReadsOnlyARegularFileNotThroughALink) {
  testing_support::TempDir dir{"orv-urlfile"};
  const auto file = dir / "orvalinde-services-x.json";
  testing_support::write_file(file, file_of("http://127.0.0.1:7"));
  EXPECT_EQ(svc::read_api_base_url(file), "http://127.0.0.1:7");
  // The link leads to the file that was just read successfully, so a refusal here can only come
  // from the link itself.
  std::filesystem::create_symlink(file, dir / "link.json");
  EXPECT_EQ(svc::read_api_base_url(dir / "link.json"), std::nullopt);
  std::filesystem::create_directories(dir / "folder.json");
  EXPECT_EQ(svc::read_api_base_url(dir / "folder.json"), std::nullopt);
  EXPECT_EQ(svc::read_api_base_url(dir / "missing.json"), std::nullopt);
}

TEST(UrlFile, HealthUrlDropsTrailingSlashes) {
  EXPECT_EQ(svc::health_url("http://127.0.0.1:5///"), "http://127.0.0.1:5/v1/health");
  EXPECT_EQ(svc::health_url("http://127.0.0.1:5"), "http://127.0.0.1:5/v1/health");
}

TEST(UrlDirectory, RuntimeFolderOrAnOwnerOnlyFolderOfOurs) {
  testing_support::TempDir dir{"orv-urldir"};
  const auto run = dir / "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  // The returned lookup owns a copy of the map and answers nullopt for a name not in it, so
  // url_directory is handed just the variables a step lists.
  auto env_with = [&](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(svc::url_directory(env_with({{"XDG_RUNTIME_DIR", run.string()}})).value(), run);
  // A runtime folder others may enter is passed over for our own folder.
  ::chmod(run.c_str(), 0755);
  const auto own = svc::url_directory(env_with({{"XDG_RUNTIME_DIR", run.string()}, {"TEMP", dir.path().string()}}));
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->parent_path(), dir.path());
  struct stat st{};
  // lstat does not follow links, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(own->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A planted folder that others can write is refused.
  ::chmod(own->c_str(), 0777);
  // This step relies on the call arriving at the same folder name as the one before.
  EXPECT_FALSE(svc::url_directory(env_with({{"TEMP", dir.path().string()}})));
  // remove deletes a folder only when it is empty, so the earlier calls must have left nothing
  // inside.
  std::filesystem::remove(*own);
  std::filesystem::create_directory_symlink(run, *own);
  EXPECT_FALSE(svc::url_directory(env_with({{"TEMP", dir.path().string()}})));
}

}  // namespace
