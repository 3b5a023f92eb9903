/*
 * Gets a program's library listing by setting the loader's trace variable for it through env, and
 * searches that text by substring.
 */
#include "testing/support/start_up_libraries.hpp"

#include "testing/support/command.hpp"

namespace testing_support {

std::string start_up_libraries(const std::string& program) {
  const auto r = run_command({"/usr/bin/env", "LD_TRACE_LOADED_OBJECTS=1", program});
  return r.exit_code == 0 ? r.out : std::string();
}

// A name matches anywhere in the listing, folder names included; the result keeps the order of
// `unwanted`.
std::vector<std::string> libraries_named(const std::string& listing, const std::vector<std::string>& unwanted) {
  std::vector<std::string> found;
  for (const auto& name : unwanted)
    if (listing.find(name) != std::string::npos) found.push_back(name);
  return found;
}

}  // namespace testing_support
