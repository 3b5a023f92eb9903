#pragma once
// Identity of the calling thread for log records: a positive number unique to
// the thread for the life of the process, and the name given with
// set_thread_name (the process's main thread is "main").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::log {

std::uint64_t thread_number();
// Names the calling thread (also for the operating system, shortened to its limit).
void set_thread_name(std::string_view name);
std::optional<std::string> thread_name();

}  // namespace runtime::log
