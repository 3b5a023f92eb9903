#include "patcher/tool/commands.hpp"

namespace patcher::tool {

void add_manifest_commands(CLI::App& /*app*/, int& /*exit_code*/) {}

}  // namespace patcher::tool
