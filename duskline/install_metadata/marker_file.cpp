/*
 * Loads and saves the marker record from coroutines while the disk work runs on a blocking pool. A
 * load runs the blocking variant there, which reads the whole file and passes it to the parser; a
 * save serializes first and then hands the bytes to the atomic write. Because of that order, a
 * record that cannot be serialized leaves the marker on disk as it was. Failures come back as an
 * AgentError wrapped with the step that failed.
 */
#include "duskline/install_metadata/marker_file.hpp"

#include <fmt/format.h>

#include "duskline/atomic_file/atomic_file.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::install_metadata {

namespace {

// Serves the case where the pool returned no load result, as opposed to a load that ran and
// failed. The fixed text stands in when the error carries no join failure to describe.
errors::AgentError join_failure(const runtime::BlockingError& e, std::string context) {
  const std::string why = e.join_failure ? e.join_failure->description : "the task did not run";
  return errors::AgentError::message(why).with_context(std::move(context));
}

}  // namespace

std::filesystem::path marker_path(const std::filesystem::path& install_root) { return install_root / kMarkerFileName; }

errors::AgentResult<std::optional<InstallMetadata>> load_install_metadata_file_blocking(platform::FileSystem& fs,
                                                                                   const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(fs, path);
  if (!bytes) {
    // An absent file is a success holding an empty optional, so callers must test the result first
    // and the optional second. Other read errors are failures.
    if (bytes.error().kind == runtime::IoErrorKind::NotFound) return std::optional<InstallMetadata>();
    return std::unexpected(
        errors::AgentError(std::move(bytes.error())).with_context(fmt::format("reading install metadata {}", path.string())));
  }
  auto parsed = parse_install_metadata(*bytes);
  if (!parsed)
    return std::unexpected(errors::AgentError(errors::JsonError{parsed.error().to_string()})
                               .with_context(fmt::format("parsing install metadata {}", path.string())));
  return std::optional<InstallMetadata>(std::move(*parsed));
}

boost::asio::awaitable<errors::AgentResult<std::optional<InstallMetadata>>> load_install_metadata_file(FileAccess files,
                                                                                                      std::filesystem::path path) {
  // The lambda copies the path because the error text below still needs it. The token is created
  // here and not kept, so callers have no means to cancel the read.
  auto done = co_await runtime::run_blocking(*files.pool, runtime::CancellationToken(),
                                             [fs = files.fs, path](const runtime::CancellationToken&) {
                                               return load_install_metadata_file_blocking(*fs, path);
                                             });
  // Two results are nested: the outer one tells whether the task completed, the inner one is the
  // load's own outcome and is passed on unchanged.
  if (!done) co_return std::unexpected(join_failure(done.error(), fmt::format("reading install metadata {}", path.string())));
  co_return std::move(*done);
}

// The awaitable starts only when it is awaited and metadata is held by reference, so the record
// must still exist then; files and path are copied into the coroutine.
boost::asio::awaitable<errors::AgentResult<void>> save_install_metadata_file(FileAccess files, std::filesystem::path path,
                                                                             const InstallMetadata& metadata) {
  runtime::log::Span span(runtime::log::Level::Info, "duskline::install_metadata", "InstallMetadata::Save", {});
  auto bytes = serialize_install_metadata(metadata);
  if (!bytes) co_return std::unexpected(errors::AgentError(errors::JsonError{bytes.error()}).with_context("serializing install metadata"));
  auto written = co_await atomic_file::write(*files.pool, *files.fs, path, std::move(*bytes));
  if (!written) co_return std::unexpected(std::move(written.error()).with_context(fmt::format("writing install metadata {}", path.string())));
  co_return errors::AgentResult<void>{};
}

}  // namespace duskline::install_metadata
