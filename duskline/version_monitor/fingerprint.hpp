#pragma once
// A product's registry fingerprint: which manifest each of its modules is
// at, as the registry's manifest state says, in module id order. The
// version monitor compares it from pass to pass to notice new releases.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "duskline/registry_client/catalogue.hpp"

namespace duskline::version_monitor::fingerprint {

using Fingerprint = std::vector<std::pair<runtime::Uuid, std::optional<std::string>>>;

Fingerprint of(const registry_client::ProductManifestState& state);

struct Difference {
  std::size_t changed = 0;
  std::size_t added = 0;
  std::size_t removed = 0;
  // "changed <slug> (<id>): <old> -> <new>", "added <slug> (<id>): <new>",
  // "removed <id>: <old>", each group sorted, changed first; the first 8
  // joined with "; ", then "; ... +<n> more"; "<no detailed diff>" when
  // nothing differs. Slugs come from the new state ("<unknown-module>"
  // when it has none), a missing manifest id is "<none>".
  std::string text;
};

Difference difference(const Fingerprint& previous, const Fingerprint& current,
                      const registry_client::ProductManifestState& state);

}  // namespace duskline::version_monitor::fingerprint
