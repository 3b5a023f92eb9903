/*
 * Opens installed files on the execution's pool and turns a pool task's own failure into the
 * pipeline's error, so a slow open never blocks the awaiting coroutine's thread.
 */
#include "patcher/patch/executor/slice/slice_support.hpp"

namespace patcher::patch::executor {

PatcherError blocking_failure(const runtime::BlockingError& error, std::string_view what) {
  if (error.kind == runtime::BlockingErrorKind::Cancelled) return PatcherError::cancelled();
  return PatcherError::invalid_state(
      fmt::format("{} task failed: {}", what, error.join_failure ? error.join_failure->description : "unknown"));
}

boost::asio::awaitable<PatcherResult<std::shared_ptr<ExecutorFile>>> open_file_for_read(const ExecutorContext& ctx,
                                                                                       std::filesystem::path path) {
  // The task takes the file system pointer and the moved path by value, so it holds no reference
  // to `ctx` or to this frame.
  auto* fs = ctx.file_system;
  co_return co_await on_pool(ctx, "File open", [fs, path = std::move(path)]() -> PatcherResult<std::shared_ptr<ExecutorFile>> {
    auto file = fs->open(path, platform::OpenMode::Read);
    if (!file) return std::unexpected(PatcherError::io(std::move(file.error())));
    return std::make_shared<ExecutorFile>(std::move(*file));
  });
}

}  // namespace patcher::patch::executor
