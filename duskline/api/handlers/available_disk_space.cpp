/*
 * Turns a requested path into the free and total bytes of one volume. The handler reads the body
 * and moves the blocking work to the pool, while disk_space_for makes the choice from a resolver
 * and a volume list passed in as arguments. Errors travel as values in two layers, one for a
 * lookup that did not run and one for a lookup that ran and failed, and they are unwrapped in that
 * order.
 */
#include "duskline/api/handlers/available_disk_space.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/api/json_text.hpp"
#include "platform/process_text.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::api::handlers {
namespace {

errors::CodedError path_invalid(std::string message) {
  return errors::CodedError{errors::ErrorCode::PathInvalid, std::move(message), std::nullopt};
}

}  // namespace

// Compares whole components, so /data covers /data and /data/games but not /database.
bool mount_point_covers(const std::filesystem::path& mount_point, const std::filesystem::path& path) {
  auto m = mount_point.begin();
  auto p = path.begin();
  for (; m != mount_point.end(); ++m, ++p) {
    if (m->empty()) continue;  // the empty last element of a trailing separator
    // A mount point deeper than the path uses up the path's components first and so does not cover
    // it.
    if (p == path.end() || *m != *p) return false;
  }
  return true;
}

std::expected<DiskSpace, errors::CodedError> disk_space_for(const std::string& path, const PathResolver& resolve,
                                                            const std::vector<platform::volumes::Volume>& volumes) {
  const std::filesystem::path requested(path);
  auto resolved = resolve(requested);
  if (!resolved) {
    // A folder to be created: the nearest ancestor that exists tells the disk.
    const auto failure = resolved.error();
    std::filesystem::path at = requested;
    // Climbs one parent at a time: with /data/games/new and /data/games missing, it goes on to
    // /data. The climb gives up when the parent is empty (a relative path such as games) or equals
    // the path (the root). The error then carries the first failure, copied above because resolved
    // is overwritten on each turn.
    while (!resolved) {
      auto parent = at.parent_path();
      if (parent.empty() || parent == at)
        return std::unexpected(path_invalid("cannot resolve path: " + failure.to_string()));
      at = std::move(parent);
      resolved = resolve(at);
    }
  }
  const platform::volumes::Volume* chosen = nullptr;
  std::size_t chosen_length = 0;
  for (const auto& v : volumes) {
    if (!mount_point_covers(v.mount_point, *resolved)) continue;
    const auto length = v.mount_point.native().size();
    // Lengths are those of the native text. With / and /data both covering /data/games, 5 beats 1
    // and /data is chosen, whichever comes first in the list.
    if (chosen == nullptr || length >= chosen_length) {
      chosen = &v;
      chosen_length = length;
    }
  }
  if (chosen == nullptr) return std::unexpected(path_invalid("no disk found for path: " + platform::utf8_lossy(path)));
  return DiskSpace{chosen->free_bytes, chosen->total_bytes};
}

std::string disk_space_json(const DiskSpace& space) {
  std::string out = "{\"available_bytes\":";
  json_text::append_uint(out, space.available_bytes);
  out += ",\"total_bytes\":";
  json_text::append_uint(out, space.total_bytes);
  out += '}';
  return out;
}

boost::asio::awaitable<ApiResponse> available_disk_space(RouteCall call, runtime::BlockingPool& pool) {
  auto request = co_await read_json_body<AvailableDiskSpaceRequest>(call);
  if (!request) co_return std::move(request.error());
  // The path is moved into the task, so the lambda holds no reference to the request while it runs
  // on the pool.
  auto looked_up = co_await runtime::run_blocking(pool, runtime::CancellationToken{},
                                                  [path = std::move(request->path)](const runtime::CancellationToken&) {
                                                    return disk_space_for(path, platform::volumes::resolve_path,
                                                                          platform::volumes::list_volumes());
                                                  });
  if (!looked_up)
    co_return into_response(errors::CodedError{errors::ErrorCode::InternalError, "the disk space lookup did not run",
                                               std::nullopt});
  if (!*looked_up) co_return into_response(std::move(looked_up->error()));
  ApiResponse response{200, {{"Content-Type", "application/json"}}, disk_space_json(**looked_up), {}};
  co_return response;
}

}  // namespace duskline::api::handlers
