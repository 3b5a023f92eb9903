/*
 * Builds the paths of a product's background files and loads and saves its record there. Slugs are
 * checked before they become part of a path, and a refused one comes back as an error. load_file
 * and save_file do the work synchronously on the file system they are given; load and save run
 * them on the blocking pool with the real one. Errors gain a context naming the step that failed.
 */
#include "duskline/background_download/store.hpp"

#include <vector>

#include "duskline/config/path_names.hpp"
#include "duskline/config/sidecar_config.hpp"
#include "duskline/errors/blocking_task.hpp"
#include "platform/paths/path_text.hpp"
#include "platform/process_text.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::background_download::store {
namespace {

using errors::AgentError;
using errors::AgentResult;

// For messages only: the conversion is lossy, so the text of a path that is not valid UTF-8 may no
// longer name the file.
std::string shown(const std::filesystem::path& path) { return platform::utf8_lossy(path.string()); }

// Joins the slug unchecked; a slug such as "../x" would lead out of the metadata folder, so both
// callers run check_slug first.
std::filesystem::path product_dir(const std::filesystem::path& root, std::string_view product_slug) {
  return config::SidecarConfig::metadata_dir(root) / std::filesystem::path(product_slug);
}

}  // namespace

AgentError base_manifest_cache_missing(const std::filesystem::path& cached_manifest) {
  return AgentError::message("the base manifest cache " + shown(cached_manifest) + " is missing");
}

AgentResult<std::filesystem::path> record_path(const std::filesystem::path& root, std::string_view product_slug) {
  if (auto ok = config::check_slug(config::SlugUse::ProductFolder, product_slug); !ok)
    return std::unexpected(std::move(ok.error()));
  return product_dir(root, product_slug) / (std::string(product_slug) + ".background.json");
}

AgentResult<std::filesystem::path> manifests_dir(const std::filesystem::path& root, std::string_view product_slug) {
  if (auto ok = config::check_slug(config::SlugUse::ProductFolder, product_slug); !ok)
    return std::unexpected(std::move(ok.error()));
  return product_dir(root, product_slug) / "Manifests";
}

AgentResult<std::filesystem::path> cached_manifest_path(const std::filesystem::path& root, std::string_view product_slug,
                                                        std::string_view module_slug) {
  // Checks the product slug as well, which leaves only the module slug to check here, under the
  // rule for file names.
  auto dir = manifests_dir(root, product_slug);
  if (!dir) return dir;
  if (auto ok = config::check_slug(config::SlugUse::ModuleFile, module_slug); !ok)
    return std::unexpected(std::move(ok.error()));
  return *dir / (std::string(product_slug) + "." + std::string(module_slug) + ".manifest");
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  text = platform::paths::trim_unicode(text);
  // The order of the two prefixes matters: "0x+1f" gives 31, while "+0x1f" is refused because the
  // x is left among the digits.
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with("+")) text.remove_prefix(1);
  // Blank text or a bare "0x" is no id, rather than the id 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // The limit is 0x0FFFFFFFFFFFFFFF; above it the top four bits are in use and the shift would
    // drop them. Sixteen f digits pass, as the value after fifteen equals the limit, and a
    // seventeenth digit is refused. Leading zeros keep the value at 0 and so never reach it.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    // Makes room for one digit and puts it in: "1f" gives 1, then 16 + 15 = 31.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

AgentResult<std::optional<BackgroundRecord>> load_file(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(fs, path);
  if (!bytes) {
    // Only a missing file counts as no record. If other read errors did too, a caller that starts
    // from an empty record would save it over a file that could not be read.
    if (bytes.error().kind == runtime::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(AgentError(std::move(bytes.error())).with_context("reading background record " + shown(path)));
  }
  auto record = read_record_json(*bytes);
  // Text that cannot be parsed is an error for the same reason, not an empty record.
  if (!record) {
    return std::unexpected(AgentError::message(record.error().to_string()).with_context("parsing background record " + shown(path)));
  }
  return std::move(*record);
}

AgentResult<void> save_file(platform::FileSystem& fs, const std::filesystem::path& path, const BackgroundRecord& record) {
  // A bare file name has no parent, and then there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = platform::create_directories(fs, path.parent_path()); !made)
      return std::unexpected(AgentError(std::move(made.error())).with_context("creating " + shown(path.parent_path())));
  }
  // The whole text is made before the file is touched, so a record that cannot be serialized
  // leaves the old file in place.
  auto text = write_record_json(record);
  if (!text) return std::unexpected(AgentError::message(text.error()).with_context("serializing background record"));
  // Only a view of text's bytes, so text has to live until replace_file returns.
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto written = platform::replace_file(fs, path, bytes); !written)
    return std::unexpected(AgentError(std::move(written.error())).with_context("writing background record " + shown(path)));
  return {};
}

boost::asio::awaitable<AgentResult<std::optional<BackgroundRecord>>> load(runtime::BlockingPool& pool,
                                                                          std::filesystem::path path) {
  // The path is moved into the task, which then does not depend on the caller's copy.
  auto done = co_await runtime::run_blocking(pool, runtime::CancellationToken{},
                                             [path = std::move(path)](const runtime::CancellationToken&) {
                                               return load_file(platform::posix_file_system(), path);
                                             });
  // done's own error means that the task did not run to its end; an error from load_file is inside
  // its value and is passed on as it is.
  if (!done) co_return std::unexpected(errors::blocking_task_failure(done.error(), "file task"));
  co_return std::move(*done);
}

boost::asio::awaitable<AgentResult<void>> save(runtime::BlockingPool& pool, std::filesystem::path path,
                                               BackgroundRecord record) {
  auto done = co_await runtime::run_blocking(
      pool, runtime::CancellationToken{},
      [path = std::move(path), record = std::move(record)](const runtime::CancellationToken&) {
        return save_file(platform::posix_file_system(), path, record);
      });
  if (!done) co_return std::unexpected(errors::blocking_task_failure(done.error(), "file task"));
  co_return std::move(*done);
}

}  // namespace duskline::background_download::store
