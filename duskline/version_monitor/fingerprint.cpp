/*
 * Reduces a registry manifest state to a list of module ids with their active manifest ids, and
 * describes how two such lists differ. The list is sorted, so the product check can compare two
 * passes with a plain inequality. When they differ, it asks for the counts and the text, which go
 * to its log line.
 */
#include "duskline/version_monitor/fingerprint.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

namespace duskline::version_monitor::fingerprint {

namespace {

constexpr std::size_t kShownEntries = 8;

std::string shown(const std::optional<std::string>& id) { return id ? *id : "<none>"; }

}  // namespace

Fingerprint of(const registry_client::ProductManifestState& state) {
  Fingerprint out;
  out.reserve(state.modules.size());
  for (const auto& m : state.modules) out.emplace_back(m.module_id, m.active_manifest_id);
  // Ordering by the raw id bytes makes the result independent of the order in which the registry
  // lists the modules; without it, a mere reordering would look like a new release.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.bytes < b.first.bytes; });
  return out;
}

Difference difference(const Fingerprint& previous, const Fingerprint& current, const registry_client::ProductManifestState& state) {
  // The values point into previous and current instead of copying the ids. If an id occurs twice,
  // its last entry wins.
  std::map<std::array<std::uint8_t, 16>, const std::optional<std::string>*> old_ids, new_ids;
  for (const auto& [id, manifest] : previous) old_ids[id.bytes] = &manifest;
  for (const auto& [id, manifest] : current) new_ids[id.bytes] = &manifest;
  auto slug_of = [&](const runtime::Uuid& id) -> std::string {
    for (const auto& m : state.modules)
      if (m.module_id == id && !m.module_slug.empty()) return m.module_slug;
    return "<unknown-module>";
  };
  std::vector<std::string> changed, added, removed;
  for (const auto& [id, manifest] : current) {
    const auto it = old_ids.find(id.bytes);
    if (it == old_ids.end())
      added.push_back("added " + slug_of(id) + " (" + id.to_string() + "): " + shown(manifest));
    else if (*it->second != manifest)
      changed.push_back("changed " + slug_of(id) + " (" + id.to_string() + "): " + shown(*it->second) + " -> " + shown(manifest));
  }
  for (const auto& [id, manifest] : previous)
    if (!new_ids.contains(id.bytes)) removed.push_back("removed " + id.to_string() + ": " + shown(manifest));

  Difference d{changed.size(), added.size(), removed.size(), {}};
  std::vector<std::string> entries;
  for (auto* group : {&changed, &added, &removed}) {
    std::sort(group->begin(), group->end());
    entries.insert(entries.end(), group->begin(), group->end());
  }
  if (entries.empty()) {
    d.text = "<no detailed diff>";
    return d;
  }
  for (std::size_t i = 0; i < entries.size() && i < kShownEntries; ++i) d.text += (i == 0 ? "" : "; ") + entries[i];
  // The counts in d were taken before this cut: 11 differences show 8 entries and "; ... +3 more",
  // while the counts still add up to 11.
  if (entries.size() > kShownEntries) d.text += "; ... +" + std::to_string(entries.size() - kShownEntries) + " more";
  return d;
}

}  // namespace duskline::version_monitor::fingerprint
