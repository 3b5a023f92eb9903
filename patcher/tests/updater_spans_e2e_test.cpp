// What a support engineer reads: patcher_tool patches release 1 into an empty
// folder and then release 2 over it, logging at DEBUG; every span the
// operations name shows up in the log with its fields and nested under the
// spans it runs in, however the work moved between threads.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "patcher/tests/support/updater_fixture.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::built_program;
using testing_support::run_command;

struct ExpectedSpan {
  // Span names from outer to inner; each must directly enclose the next.
  std::vector<std::string> path;
  // Fields of the innermost span, with a value or "" for any value.
  std::vector<std::pair<std::string, std::string>> fields;
};

// The log of one run as read back from the file: every event and every span
// entered, each with its span stack.
struct SpanLog {
  std::vector<nlohmann::json> events;

  static SpanLog read(const fs::path& file) {
    SpanLog log;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (!j.is_discarded()) log.events.push_back(std::move(j));
    }
    return log;
  }

  // The innermost span of `path` in the first event nested that way.
  const nlohmann::json* find(const std::vector<std::string>& path) const {
    for (const auto& e : events) {
      const auto& spans = e["spans"];
      for (std::size_t start = 0; start + path.size() <= spans.size(); ++start) {
        bool match = true;
        for (std::size_t k = 0; k < path.size() && match; ++k) match = spans[start + k]["name"] == path[k];
        if (match) return &spans[start + path.size() - 1];
      }
    }
    return nullptr;
  }
};

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) out += (out.empty() ? "" : " > ") + p;
  return out;
}

const std::vector<std::string> kPatch = {"Patcher::Patch", "Patcher::Patch_Internal"};
const std::vector<std::string> kPlan = {"PatchUpdater::Update", "generate_plan_with_inputs",
                                        "PatchPlanner::GeneratePlanImpl"};
const std::vector<std::string> kPrepare = {"PatchPlanner::GeneratePlanImpl", "PatchPlanner::PrepareInputs",
                                           "PatchPlanner::PrepareFiles"};
const std::vector<std::string> kWrite = {"PatchUpdater::Update", "PatchExecutor::ExecuteWritePlansConcurrent"};
const std::vector<std::string> kRemove = {"PatchUpdater::Update", "PatchExecutor::ExecuteRemovePlansConcurrent"};
std::vector<std::string> under(std::vector<std::string> outer, std::initializer_list<std::string> inner) {
  outer.insert(outer.end(), inner);
  return outer;
}
const std::pair<std::string, std::string> kCpu{"category", "cpu"};

// The spans of every patch that writes files (release 1 into an empty
// folder, release 2 over release 1).
const std::vector<ExpectedSpan> kEveryPatch = {
    {{"Patcher::Patch"}, {kCpu}},
    {kPatch, {kCpu}},
    {under(kPatch, {"PatchManifestDownloader::Download"}), {kCpu, {"release_id", ""}}},
    {under(kPatch, {"Patcher::LoadDatabase"}), {kCpu}},
    {under(kPatch, {"Patcher::LoadDatabase", "PatchDatabase::OpenWrite"}), {}},
    {under(kPatch, {"PatchUpdater::Update"}), {kCpu}},
    {under(kPatch, {"PatchDatabase::close"}), {kCpu}},
    {{"PatchUpdater::Update", "generate_plan_with_inputs"}, {}},
    {kPlan, {kCpu}},
    {under(kPlan, {"PatchPlanner::ResetGeneration"}), {}},
    {under(kPlan, {"PatchPlanner::PrepareInputs", "PatchPlanner::PrepareFiles"}), {}},
    {under(kPrepare, {"PatchPlanner::FindTargetFiles"}), {kCpu}},
    {under(kPrepare, {"PatchPlanner::FindSourceFiles"}), {kCpu}},
    {under(kPrepare, {"PatchPlanner::FindSourceFiles", "materialize"}), {}},
    {under(kPlan, {"wait_for_file_plan_jobs"}), {}},
    {under(kPlan, {"PatchPlanner::CommitGeneration"}), {}},
    {{"PatchProgress::BeginUpdate"},
     {{"download_total", ""}, {"read_total", ""}, {"install_total", ""}, {"external_total", ""}, {"download_ext", ""}}},
    {kRemove, {kCpu}},
    {kWrite, {kCpu}},
    {under(kWrite, {"PatchExecutor::ExecuteWritePlansConcurrent::Wait"}), {{"category", "wait"}}},
    {under(kWrite, {"Start write file job"}), {kCpu, {"path_id", ""}, {"path", ""}}},
    {under(kWrite, {"PatchExecutor::ApplyFilePlanAndUpdateDatabase"}), {kCpu, {"path", ""}}},
    {under(kWrite, {"Complete write file job"}), {kCpu, {"path_id", ""}, {"path", ""}}},
};

// The spans an update over an installed release adds: files of release 1
// that release 2 no longer has are removed.
const std::vector<ExpectedSpan> kUpdate = {
    {under(kRemove, {"Start remove job"}), {kCpu, {"id", ""}, {"path", ""}}},
    {under(kRemove, {"PatchExecutor::ExecuteDeletedFilePlan"}), {kCpu, {"path", ""}}},
    {under(kRemove, {"Complete remove job"}), {kCpu, {"id", ""}, {"path", ""}}},
    {under(kRemove, {"PatchExecutor::ExecuteRemovePlansConcurrent::Wait"}), {{"category", "wait"}}},
};

// The spans a repair adds: the database is purged, then rebuilt from the
// files by rechunking jobs.
const std::vector<ExpectedSpan> kRepair = {
    {{"PatchDatabase::Purge"}, {}},
    {{"PatchRechunker::Job::Job"}, {kCpu}},
};

// Every distinct nesting of spans in the log, for the failure message.
std::string all_paths(const SpanLog& log) {
  std::set<std::string> paths;
  for (const auto& e : log.events) {
    std::vector<std::string> names;
    for (const auto& s : e["spans"]) names.push_back(s["name"].get<std::string>());
    paths.insert(joined(names));
  }
  std::string out;
  for (const auto& p : paths) out += "\n  " + p;
  return out;
}

void expect_spans(const SpanLog& log, const std::vector<ExpectedSpan>& table, const std::string& run) {
  for (const auto& expected : table) {
    const auto* span = log.find(expected.path);
    if (span == nullptr) {
      ADD_FAILURE() << run << ": no event inside " << joined(expected.path) << "; the log holds:" << all_paths(log);
      continue;
    }
    for (const auto& [name, value] : expected.fields) {
      const auto& fields = (*span)["fields"];
      if (!fields.contains(name)) {
        ADD_FAILURE() << run << ": " << joined(expected.path) << " lacks the field " << name;
      } else if (!value.empty()) {
        EXPECT_EQ(fields[name], value) << run << ": " << joined(expected.path) << " field " << name;
      }
    }
  }
}

TEST(UpdaterSpans, EveryNamedSpanAppearsNestedWithItsFieldsAtDebug) {
  testing_support::TempDir dir{"orv-updater-spans"};
  updater_fixture::TwoReleases releases{dir.path()};
  const fs::path install = dir / "install";
  const fs::path database = dir / "state" / "patch.db";
  fs::create_directories(database.parent_path());
  auto run = [&](const std::string& command, int version) {
    const fs::path log_file = dir / (command + "-" + std::to_string(version) + ".log");
    auto r = run_command({built_program("patcher_tool"), command, install.string(), "--manifest",
                          releases.manifest_url(version), "--public-key", releases.public_key().string(),
                          "--database", database.string(), "--json", "--log-file", log_file.string(), "--log-level",
                          "debug"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return SpanLog::read(log_file);
  };
  auto patch = [&](int version) { return run("patch", version); };

  const SpanLog first = patch(1);
  ASSERT_FALSE(first.events.empty());
  expect_spans(first, kEveryPatch, "release 1");

  const SpanLog second = patch(2);
  expect_spans(second, kEveryPatch, "release 2");
  expect_spans(second, kUpdate, "release 2");

  // DEBUG events are there, and nothing logged outside Patcher::Patch claims
  // to be inside one of its steps.
  std::set<std::string> levels;
  for (const auto& e : second.events) {
    levels.insert(e["level"].get<std::string>());
    const auto& spans = e["spans"];
    for (std::size_t k = 0; k < spans.size(); ++k) {
      if (spans[k]["name"] == "Patcher::Patch_Internal") {
        EXPECT_TRUE(k > 0 && spans[k - 1]["name"] == "Patcher::Patch") << e.dump();
      }
    }
  }
  EXPECT_TRUE(levels.contains("DEBUG"));

  const SpanLog repaired = run("repair", 2);
  expect_spans(repaired, kRepair, "repair of release 2");
}

}  // namespace
