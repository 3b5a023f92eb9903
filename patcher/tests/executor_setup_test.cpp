// Plan execution set-up: argument and version checks, the decompression
// setting, the file retry policy and the chunk wait summary.

#include <gtest/gtest.h>

#include "patcher/patch/executor/settings/setting_parse.hpp"
#include "patcher/patch/download/chunk_download_queue/wait_stats.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"
#include "runtime/log.hpp"

namespace {
namespace ex = patcher::patch::executor;
using patcher::patch::PatchManifestReader;

// Checks what surrounds the execution of a plan without running a slice: the refusal of missing or
// unsupported inputs, the parsing of the decompression concurrency, the retry delays derived from
// the configuration, and the periodic summary of chunk waits. The manifest helper builds its
// reader in memory and puts a different parameter set first, so the version has to be found by its
// id and not by its position. Time comes from a manual clock, so nothing here sleeps.
std::shared_ptr<const PatchManifestReader> manifest_with_version(std::uint8_t version) {
  patcher::patch::Manifest manifest;
  manifest.chunking_parameters.push_back({.id = 1, .version = 9});  // not set 0: ignored
  manifest.chunking_parameters.push_back({.id = 0, .version = version});
  return std::make_shared<const PatchManifestReader>(PatchManifestReader::loaded({}, std::move(manifest)));
}

TEST(ExecutorSetup, MissingInputsAndAnUnknownChunkingVersionAreRefusedBeforeAnythingStarts) {
  ex::PatchExecutor executor({}, nullptr, nullptr);
  auto plan = std::make_shared<const patcher::patch::planner::PatchPlan>();
  // Never opened: the checks fail before the database is used.
  auto database = std::make_shared<patcher::patch::database::PatchDatabase>(nullptr, "unused.db", false);
  struct Case {
    bool plan, database, manifest;
    std::uint8_t version;
    std::string text;
    bool invalid_data;
  };
  // Each of the first three rows leaves out one input and expects InvalidState naming it. The last
  // has all inputs but a chunking version that isn't supported, which is a fault of the data and
  // so InvalidData.
  for (const auto& c : std::vector<Case>{{false, true, true, 4, "Argument plan can't be null", false},
                                         {true, false, true, 4, "Argument database can't be null", false},
                                         {true, true, false, 4, "Argument manifest can't be null", false},
                                         {true, true, true, 5, "Invalid chunking version 5", true}}) {
    ex::ExecutionInputs in;
    if (c.plan) in.plan = plan;
    if (c.database) in.database = database;
    if (c.manifest) in.manifest = manifest_with_version(c.version);
    auto ctx = ex::set_up_execution(executor, std::move(in));
    // The error may be read only when there is no context, so this check has to stop the test.
    ASSERT_FALSE(ctx) << c.text;
    using E = patcher::patch::PatcherError;
    if (c.invalid_data) {
      ASSERT_TRUE(ctx.error().is<E::InvalidData>()) << c.text;
      EXPECT_EQ(ctx.error().get_if<E::InvalidData>()->message, c.text);
    } else {
      ASSERT_TRUE(ctx.error().is<E::InvalidState>()) << c.text;
      EXPECT_EQ(ctx.error().get_if<E::InvalidState>()->message, c.text);
    }
  }
}

TEST(ExecutorSetup, DecompressionConcurrencyIsOneUnlessANumberIsGiven) {
  using ex::settings::parse_concurrency;
  EXPECT_EQ(parse_concurrency(std::nullopt), 1u);
  // Zero, text, a negative number, a bare sign and a value beyond 64 bits all fall back to 1, so
  // the result is never 0.
  for (std::string_view v : {"0", "", "letters", "-3", "+", "99999999999999999999"}) EXPECT_EQ(parse_concurrency(v), 1u) << v;
  EXPECT_EQ(parse_concurrency(" +4 "), 4u);
  EXPECT_EQ(parse_concurrency("12"), 12u);
}

TEST(ExecutorSetup, FileRetryPolicyDoublesUpToTheLargestDelay) {
  ex::ExecutorConfig config;
  const ex::PatchExecutor defaults(config, nullptr, nullptr);
  ex::phases::RetryDelays delays(defaults.retry);
  EXPECT_EQ(delays.next()->count(), 0.5);
  EXPECT_EQ(delays.next()->count(), 1.0);
  EXPECT_EQ(delays.next()->count(), 2.0);
  // Three delays separate four attempts; the empty result tells the caller to give up.
  EXPECT_FALSE(delays.next());  // four attempts in all
  // A negative count removes the limit on retries but not the cap on the delay.
  config.file_retry_max_retries = -1;
  const ex::PatchExecutor unlimited(config, nullptr, nullptr);
  ex::phases::RetryDelays endless(unlimited.retry);
  // Uses up 0.5, 1 and 2. Doubling would give 4 next, but the cap holds it at 3, and a thousand
  // further calls neither raise it nor run out.
  for (int i = 0; i < 3; ++i) (void)endless.next();
  EXPECT_EQ(endless.next()->count(), 3.0);
  for (int i = 0; i < 1000; ++i) (void)endless.next();
  EXPECT_EQ(endless.next()->count(), 3.0);
}

TEST(ExecutorSetup, ChunkWaitSummaryComesWithTheFirstWaitAfterTheInterval) {
  runtime::ManualClock clock;
  // The interval of 5000 ms counts from construction, so the waits recorded at 1 s and 2 s stay
  // silent. No timer is involved: the summary is written from inside record().
  ex::chunk_download_queue::ChunkWaitStats stats(5000, clock);
  runtime::log::CaptureScope capture;
  clock.advance(std::chrono::seconds(1));
  stats.record(100);
  clock.advance(std::chrono::seconds(1));
  stats.record(300);
  EXPECT_FALSE(capture.sink().contains("Chunk wait summary"));
  clock.advance(std::chrono::seconds(4));  // 6 s after the last summary
  stats.record(800);
  auto summaries = capture.sink().find("Chunk wait summary");
  ASSERT_EQ(summaries.size(), 1u);
  // The wait that triggers the summary is part of it: 100 + 300 + 800 = 1200 over 3 waits, an
  // average of 400.
  EXPECT_EQ(summaries[0].field_value("wait_count"), "3");
  EXPECT_EQ(summaries[0].field_value("wait_ms"), "1200");
  EXPECT_EQ(summaries[0].field_value("wait_max_ms"), "800");
  EXPECT_EQ(summaries[0].field_value("avg_wait_ms"), "400");
  // The totals started again: the next wait inside the interval reports nothing.
  clock.advance(std::chrono::seconds(1));
  stats.record(50);
  EXPECT_EQ(capture.sink().find("Chunk wait summary").size(), 1u);
}

}  // namespace
