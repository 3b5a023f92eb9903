#pragma once

namespace stepwell {

// Where the launcher's registration lives: the original user's hive or the
// machine hive.
enum class RegistryScope { user, machine };

}  // namespace stepwell
