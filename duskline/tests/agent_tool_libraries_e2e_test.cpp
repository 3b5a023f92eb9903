// agent_tool starts with none of the libraries it loads on first use
// (libcurl, OpenSSL, Xlib and XRandR) and, outside sanitizer builds, without
// the shared C++ runtime: its commands that do use them are the other
// agent_tool tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/command.hpp"
#include "testing/support/start_up_libraries.hpp"

namespace {

TEST(AgentToolLibraries, StartsWithoutTheLibrariesItLoadsOnDemand) {
  const auto listing = testing_support::start_up_libraries(testing_support::built_program("agent_tool"));
  ASSERT_NE(listing.find("libc.so"), std::string::npos) << listing;
  EXPECT_EQ(testing_support::libraries_named(listing, {"libcurl", "libssl", "libcrypto", "libX11", "libXrandr"}),
            std::vector<std::string>{})
      << listing;
  if (testing_support::kToolsKeepSharedCxxRuntime) GTEST_SKIP() << "sanitizer builds load the shared C++ runtime";
  EXPECT_EQ(testing_support::libraries_named(listing, {"libstdc++", "libgcc_s", "libspdlog", "libfmt"}),
            std::vector<std::string>{})
      << listing;
}

}  // namespace
