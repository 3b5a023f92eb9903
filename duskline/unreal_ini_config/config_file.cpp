/*
 * Moves the ini file between disk and its list of lines, doing the file work on the pool while the
 * coroutine waits. Reading loads the whole file, checks its encoding and hands the text to the
 * parser; writing renders the lines and replaces the file. Nothing is kept between calls.
 */
#include "duskline/unreal_ini_config/config_file.hpp"

#include "duskline/install_metadata/marker_file.hpp"
#include "platform/process_text.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::unreal_ini_config {

namespace {

using errors::AgentError;
using errors::AgentResult;

// There are two layers of result: `done` tells whether the job gave an answer at all, and what it
// holds is fn's own result, passed on even when that is an error.
template <class T, class F>
boost::asio::awaitable<AgentResult<T>> on_pool(runtime::BlockingPool& pool, F fn) {
  auto done = co_await runtime::run_blocking(pool, {}, [fn = std::move(fn)](const runtime::CancellationToken&) { return fn(); });
  if (done) co_return std::move(*done);
  co_return std::unexpected(AgentError(runtime::IoError::custom(runtime::IoErrorKind::Other, "background task failed")));
}

}  // namespace

boost::asio::awaitable<AgentResult<IniReading>> read(runtime::BlockingPool& pool, platform::FileSystem& fs, UnrealIniLocation location) {
  if (!location.path) co_return IniReading{};
  const auto path = *location.path;
  // The job owns its copy of the path but only refers to fs, so the file system must outlive the
  // awaited call.
  co_return co_await on_pool<IniReading>(pool, [&fs, path]() -> AgentResult<IniReading> {
    auto bytes = platform::read_whole_file(fs, path);
    if (!bytes) {
      if (bytes.error().kind == runtime::IoErrorKind::NotFound) return IniReading{};
      return std::unexpected(AgentError(std::move(bytes.error())).with_context("reading Unreal ini config " + path.string()));
    }
    // Checked before decoding, because the replaced bytes cannot be recovered afterwards and the
    // flag is all that tells of them.
    if (platform::is_valid_utf8(*bytes)) return IniReading{parse_lines(*bytes), false};
    runtime::log::warn(kTarget, "Unreal ini config is not valid UTF-8; decoding lossily", {runtime::log::field("path", path.string())});
    return IniReading{parse_lines(platform::utf8_lossy(*bytes)), true};
  });
}

boost::asio::awaitable<AgentResult<void>> write(runtime::BlockingPool& pool, platform::FileSystem& fs, std::filesystem::path path,
                                                std::vector<IniLine> lines) {
  co_return co_await on_pool<void>(pool, [&fs, path = std::move(path), lines = std::move(lines)]() -> AgentResult<void> {
    if (path.has_parent_path())
      if (auto made = platform::create_directories(fs, path.parent_path()); !made)
        return std::unexpected(AgentError(std::move(made.error())).with_context("creating Unreal config dir " + path.parent_path().string()));
    // The status is that of a link itself, so a link's target keeps its mode. Only the owner's
    // write bit is added: 0444 becomes 0644.
    if (auto status = fs.symlink_status(path); status && status->kind == platform::EntryKind::File && status->read_only())
      (void)fs.set_mode(path, status->mode | 0200);
    const std::string text = render_lines(lines);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto written = platform::replace_file(fs, path, {data, text.size()}); !written)
      return std::unexpected(AgentError(std::move(written.error())).with_context("writing Unreal ini config " + path.string()));
    return {};
  });
}

}  // namespace duskline::unreal_ini_config
