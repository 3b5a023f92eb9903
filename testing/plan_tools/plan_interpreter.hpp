#pragma once
// Plan interpreter: applies a plan to an in-memory install the way the
// executor does (removals first, handing owned chunks to the cache; then the
// file plans in an order their dependency lists allow, each caching the
// chunks it owns before it overwrites its file, reading all runs of a slice
// before writing it), and fails loudly on any read of a byte that is not
// there or that is not the chunk the entry names.

#include <cstdint>
#include <expected>
#include <string>

#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/planner/plan.hpp"
#include "testing/plan_tools/install_model.hpp"

namespace plan_tools {

enum class RunOrder {
  PlanOrder,    // the first ready plan in table order
  LatestReady,  // the last ready plan: anything the dependencies do not force runs late
};

std::expected<MemInstall, std::string> interpret_plan(const patcher::patch::planner::PatchPlan& plan,
                                                      const patcher::patch::PatchManifestReader& target,
                                                      MemInstall install, RunOrder order = RunOrder::LatestReady);

}  // namespace plan_tools
