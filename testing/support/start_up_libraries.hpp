#pragma once
// What a built program starts with (tests only): the shared libraries the
// loader maps before main, for the developer tools' start-up tests.

#include <string>
#include <vector>

namespace testing_support {

// The loader's list of what `program` starts with (LD_TRACE_LOADED_OBJECTS:
// nothing of the program runs), one library a line; empty when the listing
// fails.
std::string start_up_libraries(const std::string& program);

// The libraries of `unwanted` (soname prefixes) that `listing` names.
std::vector<std::string> libraries_named(const std::string& listing, const std::vector<std::string>& unwanted);

// Sanitizer builds keep the shared C++ runtime, whose allocation functions
// their runtimes intercept.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kToolsKeepSharedCxxRuntime = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kToolsKeepSharedCxxRuntime = true;
#else
inline constexpr bool kToolsKeepSharedCxxRuntime = false;
#endif
#else
inline constexpr bool kToolsKeepSharedCxxRuntime = false;
#endif

}  // namespace testing_support
