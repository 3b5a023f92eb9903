#pragma once
// The launcher's run: everything between the process entry and the end of
// the window event loop. Returns the process exit code.

#include <optional>
#include <string>
#include <vector>

namespace launcher::app {

// A script added to every page of ours; only the test-pages variant has one.
std::optional<std::string> extra_page_script();

int run(const std::vector<std::string>& args);

}  // namespace launcher::app
