// Cost per event seen by the logging thread, from 1 and 4 threads:
//   - an event the filter refuses (debug under "info");
//   - an INFO event with 3 fields inside 2 spans, file and remote layers on;
// against spdlog's async logger (queue of 128000, oldest entries overrun)
// writing the same line. Both write to /dev/null so the disk stays out of
// it; a consumer thread empties the remote channel as the worker would.
// Counters: entries the writers dropped (both sides drop rather than wait).
//
// And what spans cost where they are not shown: the same INFO event with no
// span, inside three nested DEBUG spans (entered once), and inside three
// DEBUG spans opened for each event, the stack at INFO; printed as ratios to
// the event with no span (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <atomic>
#include <memory>
#include <thread>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "duskline/logging/file_layer.hpp"
#include "duskline/logging/file_output.hpp"
#include "duskline/logging/init_logging.hpp"
#include "duskline/remote_logs/capture_layer.hpp"

namespace {
namespace log = runtime::log;
namespace dl = duskline::logging;
namespace rl = duskline::remote_logs;

// The agent's stack without installing it process-wide; each benchmark
// thread enters it with a ContextGuard.
class OurStack {
 public:
  OurStack() {
    auto output = dl::FileOutput::open("/dev/null");
    writer_ = std::make_shared<dl::NonBlockingWriter>(std::move(*output));
    channel_ = std::make_shared<rl::RemoteLogChannel>();
    dispatcher_ = std::make_shared<log::Dispatcher>(
        log::DispatcherOptions{dl::filter_from_env(std::nullopt), log::Level::Info, std::make_shared<log::SecretMasker>()},
        std::vector<std::shared_ptr<log::Sink>>{std::make_shared<dl::FileLayer>(writer_), std::make_shared<rl::RemoteLogLayer>(channel_)});
    consumer_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Drains in bursts, as the upload worker does.
        if (channel_->size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (channel_->try_receive()) {
        }
      }
    });
  }
  ~OurStack() {
    consumer_.request_stop();
    consumer_.join();
    writer_->stop();
  }
  log::Context context() const { return {dispatcher_, nullptr}; }
  std::uint64_t dropped() const { return writer_->dropped(); }

 private:
  std::shared_ptr<dl::NonBlockingWriter> writer_;
  std::shared_ptr<rl::RemoteLogChannel> channel_;
  std::shared_ptr<const log::Dispatcher> dispatcher_;
  std::jthread consumer_;
};

std::shared_ptr<spdlog::async_logger> peer_logger() {
  spdlog::init_thread_pool(128000, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
  auto logger = std::make_shared<spdlog::async_logger>("peer", sink, spdlog::thread_pool(), spdlog::async_overflow_policy::overrun_oldest);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  return logger;
}

void ours_filtered(benchmark::State& state, OurStack* stack) {
  log::ContextGuard guard(stack->context());
  for (auto _ : state) log::debug("duskline::api::handlers", "refused", {log::field("n", 1)});
  state.SetItemsProcessed(state.iterations());
}

void ours_info(benchmark::State& state, OurStack* stack) {
  log::ContextGuard guard(stack->context());
  log::Span outer(log::Level::Info, "duskline::patcher_worker", "Patcher::Patch", {log::field("category", "cpu")});
  log::Span inner(log::Level::Info, "duskline::patcher_worker", "prepare_plan");
  for (auto _ : state) {
    log::info("duskline::patcher_worker", "chunk written", {log::field("bytes", 65536), log::field("path", "C:\\Games\\x.pak"), log::field("cached", true)});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(stack->dropped());
}

void log_chunk_written() {
  log::info("duskline::patcher_worker", "chunk written", {log::field("bytes", 65536), log::field("path", "C:\\Games\\x.pak"), log::field("cached", true)});
}

void ours_no_spans(benchmark::State& state, OurStack* stack) {
  log::ContextGuard guard(stack->context());
  for (auto _ : state) log_chunk_written();
  state.SetItemsProcessed(state.iterations());
}

void ours_in_debug_spans(benchmark::State& state, OurStack* stack) {
  log::ContextGuard guard(stack->context());
  log::Span a(log::Level::Debug, "patcher::patch::planner", "generate_plan_with_inputs");
  log::Span b(log::Level::Debug, "patcher::patch::planner::generation", "PatchPlanner::GeneratePlanImpl", {log::field("category", "cpu")});
  log::Span c(log::Level::Debug, "patcher::patch::planner::preparation", "PatchPlanner::PrepareFiles");
  for (auto _ : state) log_chunk_written();
  state.SetItemsProcessed(state.iterations());
}

void ours_in_new_debug_spans(benchmark::State& state, OurStack* stack) {
  log::ContextGuard guard(stack->context());
  for (auto _ : state) {
    log::Span a(log::Level::Debug, "patcher::patch::planner", "generate_plan_with_inputs");
    log::Span b(log::Level::Debug, "patcher::patch::planner::generation", "PatchPlanner::GeneratePlanImpl", {log::field("category", "cpu")});
    log::Span c(log::Level::Debug, "patcher::patch::planner::preparation", "PatchPlanner::PrepareFiles");
    log_chunk_written();
  }
  state.SetItemsProcessed(state.iterations());
}

// Prints the runs as usual, then each span variant's time per event as a
// ratio to the event with no span.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto base = times_.find("spans_not_shown/no_span/real_time");
    if (base == times_.end() || base->second <= 0) return;
    for (const char* name : {"spans_not_shown/in_3_debug_spans/real_time", "spans_not_shown/in_3_new_debug_spans/real_time"}) {
      if (const auto it = times_.find(name); it != times_.end()) {
        std::printf("%s: %.2fx the event with no span (goal at most 1.5x)\n", name, it->second / base->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

void peer_filtered(benchmark::State& state, spdlog::logger* logger) {
  for (auto _ : state) logger->debug("duskline::api::handlers: refused n={}", 1);
  state.SetItemsProcessed(state.iterations());
}

void peer_info(benchmark::State& state, spdlog::logger* logger) {
  for (auto _ : state) {
    logger->info("Patcher::Patch{{category=\"cpu\"}}:prepare_plan: {}: {} bytes={} path=\"{}\" cached={}", "duskline::patcher_worker",
                 "chunk written", 65536, "C:\\\\Games\\\\x.pak", true);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  OurStack stack;
  auto peer = peer_logger();
  for (int threads : {1, 4}) {
    benchmark::RegisterBenchmark("filtered_out/ours", ours_filtered, &stack)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("filtered_out/spdlog_async", peer_filtered, peer.get())->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("info_3_fields_2_spans/ours", ours_info, &stack)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("info_3_fields_2_spans/spdlog_async", peer_info, peer.get())->Threads(threads)->UseRealTime();
  }
  benchmark::RegisterBenchmark("spans_not_shown/no_span", ours_no_spans, &stack)->UseRealTime();
  benchmark::RegisterBenchmark("spans_not_shown/in_3_debug_spans", ours_in_debug_spans, &stack)->UseRealTime();
  benchmark::RegisterBenchmark("spans_not_shown/in_3_new_debug_spans", ours_in_new_debug_spans, &stack)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  spdlog::shutdown();
  return 0;
}
