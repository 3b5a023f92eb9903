/*
 * Checks which events get past the logging filter. The first test feeds filter text to
 * filter_from_env and asks the result about each level; the second sends real events through a
 * dispatcher with a capturing sink, to show that the Info cap applies to the program's own events
 * but not to bridged ones.
 */
#include <gtest/gtest.h>

#include "duskline/logging/init_logging.hpp"

namespace duskline::logging {
namespace {
using runtime::log::Level;

// A bare level covers targets without an entry of their own, and the more specific entry wins:
// with patcher=off and patcher::patch::db=error, the target patcher::patch::db::pool passes Error
// while patcher::x passes nothing.
TEST(LoggingFilter, DirectiveTable) {
  struct Case {
    std::optional<std::string> env;
    std::string target;
    std::vector<Level> passing;
  } cases[] = {
      {std::nullopt, "duskline::main", {Level::Info, Level::Warn, Level::Error}},
      {"warn", "duskline::main", {Level::Warn, Level::Error}},
      {"debug", "x", {Level::Debug, Level::Info, Level::Warn, Level::Error}},
      {"WARN", "x", {Level::Warn, Level::Error}},
      {"", "x", {}},  // set but empty: nothing passes
      {"off", "x", {}},
      {"warn,loud", "x", {Level::Info, Level::Warn, Level::Error}},       // one bad entry: the whole value is ignored
      {"warn,a=bogus", "x", {Level::Info, Level::Warn, Level::Error}},
      {"=debug", "x", {Level::Info, Level::Warn, Level::Error}},
      {"warn,patcher=debug", "patcher::patch", {Level::Debug, Level::Info, Level::Warn, Level::Error}},
      {"warn,patcher=debug", "duskline", {Level::Warn, Level::Error}},
      {"patcher=trace", "duskline", {}},  // no bare level: other targets refused
      {"info,patcher=off,patcher::patch::db=error", "patcher::patch::db::pool", {Level::Error}},
      {"info,patcher=off,patcher::patch::db=error", "patcher::x", {}},
      {" info , ", "x", {Level::Info, Level::Warn, Level::Error}},
  };
  // Must stay in the order used by the `passing` lists, since the vectors are compared element by
  // element.
  const Level all[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
  for (const auto& c : cases) {
    const auto filter = filter_from_env(c.env);
    std::vector<Level> passing;
    for (auto l : all) {
      if (filter.enabled(l, c.target)) passing.push_back(l);
    }
    EXPECT_EQ(passing, c.passing) << "env=" << c.env.value_or("<unset>") << " target=" << c.target;
  }
}

TEST(LoggingFilter, OwnCodeStopsAtInfoWhateverTheFilter) {
  auto sink = std::make_shared<runtime::log::CaptureSink>();
  // The filter admits Debug here, so only the separate Info maximum can hold back the program's
  // own debug event.
  runtime::log::ContextGuard guard({std::make_shared<runtime::log::Dispatcher>(
                                        runtime::log::DispatcherOptions{filter_from_env("debug"), Level::Info, nullptr},
                                        std::vector<std::shared_ptr<runtime::log::Sink>>{sink}),
                                    {}});
  runtime::log::debug("duskline::main", "own debug");
  runtime::log::bridged_event(Level::Debug, "library", "library debug");
  {
    // The Debug span is above the cap as well: the Info event inside it is still written, but its
    // span list stays empty.
    runtime::log::Span hidden(Level::Debug, "duskline::main", "debug_span");
    runtime::log::info("duskline::main", "inside");
  }
  EXPECT_FALSE(sink->contains("own debug"));
  EXPECT_TRUE(sink->contains("library debug"));
  ASSERT_TRUE(sink->contains("inside"));
  EXPECT_TRUE(sink->find("inside")[0].spans.empty());
}

}  // namespace
}  // namespace duskline::logging
