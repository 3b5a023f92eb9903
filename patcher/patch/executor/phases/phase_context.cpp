/*
 * Settles the job limit of a phase.
 */
#include "patcher/patch/executor/phases/phase_context.hpp"

#include <thread>

namespace patcher::patch::executor::phases {

std::uint64_t PhaseContext::concurrency() const {
  if (job_concurrency != 0) return job_concurrency;
  if (default_job_concurrency != 0) return default_job_concurrency;
  // hardware_concurrency() may return 0 when the count is unknown; with 0 permits no job would
  // start.
  const auto processors = std::thread::hardware_concurrency();
  return processors != 0 ? processors : 1;
}

}  // namespace patcher::patch::executor::phases
