#pragma once
// The scheduler's counters use the runtime's saturating arithmetic.

#include "runtime/saturating.hpp"

namespace patcher::patch::endpoint_groups {

using runtime::kU64Max;
using runtime::saturating_add;
using runtime::saturating_from_double;
using runtime::saturating_mul;
using runtime::saturating_sub;

}  // namespace patcher::patch::endpoint_groups
