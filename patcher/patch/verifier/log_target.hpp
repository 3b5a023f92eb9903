#pragma once
// The log target every part of the verifier writes under.

#include <string_view>

namespace patcher::patch::verifier {

inline constexpr std::string_view kTarget = "patcher::patch::verifier";

}  // namespace patcher::patch::verifier
