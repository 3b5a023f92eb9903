/*
 * Provides the page-script hook for a build whose pages get no script.
 */
#include "launcher/app/launcher_app.hpp"

namespace launcher::app {

std::optional<std::string> extra_page_script() { return std::nullopt; }

}  // namespace launcher::app
