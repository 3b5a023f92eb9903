#pragma once
// EndpointGroupTable: endpoint group id -> base URLs of the content
// endpoints of that group (no trailing "/"), in the order given. Built once
// per operation, then shared read-only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace patcher::patch {

class EndpointGroupTable {
 public:
  using Urls = std::shared_ptr<const std::vector<std::string>>;

  // Strips trailing "/" from every URL and drops URLs left empty; a group
  // left without URLs is not stored.
  static EndpointGroupTable from_map(std::map<std::uint16_t, std::vector<std::string>> groups);

  // Null for an unknown group.
  Urls urls(std::uint16_t group_id) const;
  std::size_t size() const { return groups_.size(); }

 private:
  std::unordered_map<std::uint16_t, Urls> groups_;
};

}  // namespace patcher::patch
