/*
 * Builds the table by moving the cleaned URLs out of the map, then answers lookups with shared
 * pointers, so a list stays alive even after the table is gone.
 */
#include "patcher/patch/manifest/endpoint_groups.hpp"

namespace patcher::patch {

EndpointGroupTable EndpointGroupTable::from_map(std::map<std::uint16_t, std::vector<std::string>> groups) {
  EndpointGroupTable table;
  for (auto& [id, urls] : groups) {
    std::vector<std::string> kept;
    for (auto& url : urls) {
      while (!url.empty() && url.back() == '/') url.pop_back();
      // A URL made only of slashes is empty by now.
      if (!url.empty()) kept.push_back(std::move(url));
    }
    if (!kept.empty()) table.groups_[id] = std::make_shared<const std::vector<std::string>>(std::move(kept));
  }
  return table;
}

EndpointGroupTable::Urls EndpointGroupTable::urls(std::uint16_t group_id) const {
  auto it = groups_.find(group_id);
  return it == groups_.end() ? nullptr : it->second;
}

}  // namespace patcher::patch
