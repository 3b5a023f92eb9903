#pragma once
// Plan invariant checker: what a plan promises its executor, checked against
// the manifest and the installation it was planned from. Gives one line per
// broken rule (empty when the plan holds):
//   - every range and index lies inside its table; totals match the tables;
//   - the slices of a file plan are ascending, disjoint, their lengths the
//     sums of their entries, and together with the regions where the
//     installed file already holds the right chunk they tile the target;
//   - every chunk id is downloaded once (one Download entry, its first use);
//     every chunk read from the cache has one owner record whose count is
//     the number of its cache reads;
//   - every Internal source names a file that holds that chunk at that offset
//     when the reading plan runs (installed and not yet overwritten, or
//     written by a plan that runs before);
//   - dependency lists are ascending, without self or unknown ids, and order
//     every pair of plans that share a file or a cache chunk: a file is never
//     overwritten before every plan that reads from it has run.

#include <string>
#include <vector>

#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/planner/plan.hpp"
#include "testing/plan_tools/install_model.hpp"

namespace plan_tools {

std::vector<std::string> check_plan(const patcher::patch::planner::PatchPlan& plan,
                                    const patcher::patch::PatchManifestReader& target, const MemInstall& installed);

// A readable dump of a plan (every table and total), for comparing plans.
std::string describe_plan(const patcher::patch::planner::PatchPlan& plan);

}  // namespace plan_tools
