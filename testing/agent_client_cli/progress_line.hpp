#pragma once
// The one-line picture of a product state document that `watch` draws on a
// terminal: the state, and while an operation reports progress a bar with
// the percentage, bytes downloaded of the total, speed and time left; the
// error's code and message, the estimate and the game flags when present.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace agent_client::cli {

std::string progress_line(const nlohmann::json& state, int bar_width = 24);
std::string human_bytes(std::uint64_t bytes);

}  // namespace agent_client::cli
