#pragma once
// POST /v1/available-disk-space {"path"}: the free and total bytes of the
// volume that holds `path`, or would hold it once created: a path that does
// not resolve is tried through its parents until one does. The volume is the
// one whose mount point is the longest whole-component prefix of the
// resolved path (the later one of equals). Reads no agent state; the volume
// list is built afresh on every call, on the blocking pool.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "duskline/api/route_table.hpp"
#include "duskline/errors/coded_error.hpp"
#include "platform/volumes/volumes.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::api::handlers {

struct AvailableDiskSpaceRequest {
  std::string path;
  static constexpr std::string_view json_name = "AvailableDiskSpaceRequest";
  template <class V, class S>
  static void json_fields(V& v, S& self) {
    v.required("path", self.path);
  }
};

struct DiskSpace {
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
};

using PathResolver =
    std::function<std::expected<std::filesystem::path, runtime::IoError>(const std::filesystem::path&)>;

// The whole lookup over a resolver and a volume list (blocks on the real ones).
std::expected<DiskSpace, errors::CodedError> disk_space_for(const std::string& path, const PathResolver& resolve,
                                                            const std::vector<platform::volumes::Volume>& volumes);

// The mount point is the path itself or a leading run of its whole components.
bool mount_point_covers(const std::filesystem::path& mount_point, const std::filesystem::path& path);

// {"available_bytes":..,"total_bytes":..}
std::string disk_space_json(const DiskSpace& space);

boost::asio::awaitable<ApiResponse> available_disk_space(RouteCall call, runtime::BlockingPool& pool);

}  // namespace duskline::api::handlers
