/*
 * Reads, cleans, saves and searches the list of install roots. Loading turns the file's bytes into
 * entries, checks each one against its marker file and, if the list changed, saves it through the
 * same function that callers use. The product lookup starts from that cleaned list and reads the
 * markers again. The coroutine forms add nothing but the move to the pool, so the rules live in
 * the blocking functions. Only the clean-up tries the installs lock; a caller that loads, changes
 * and saves has to hold it throughout.
 */
#include "duskline/state/installs_file.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "duskline/atomic_file/atomic_file.hpp"
#include "duskline/errors/classification.hpp"
#include "platform/paths/path_grammar.hpp"
#include "runtime/json/codec.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::state {

namespace {

namespace log = runtime::log;
using install_metadata::InstallMetadata;

constexpr std::string_view kTarget = "duskline::state";
constexpr std::string_view kBom = "\xef\xbb\xbf";

// Empty text counts as blank, so a file of zero bytes or of a lone byte-order mark is an empty
// list rather than an invalid one.
bool ascii_blank(std::string_view s) {
  for (const char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

std::string_view without_bom(std::string_view bytes) {
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  return bytes;
}

// The outermost message becomes the field's text and the remaining chain its causes.
log::Field error_field(const errors::AgentError& e) {
  auto chain = e.chain();
  std::string first = chain.front();
  chain.erase(chain.begin());
  return log::error_field("error", std::move(first), std::move(chain));
}

std::span<const std::uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The file's bytes; none when it is absent.
errors::AgentResult<std::optional<std::string>> read_installs_bytes(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(fs, path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Absence is a success without a value, distinct from an empty file, which gives an empty
  // string. The check before the rewrite needs that difference to notice a file deleted in the
  // meantime.
  if (bytes.error().kind == runtime::IoErrorKind::NotFound) return std::optional<std::string>();
  return std::unexpected(errors::AgentError(std::move(bytes.error())).with_context(fmt::format("reading installs file {}", path.string())));
}

errors::AgentError join_failure(const runtime::BlockingError& e, std::string context) {
  const std::string why = e.join_failure ? e.join_failure->description : "the task did not run";
  return errors::AgentError::message(why).with_context(std::move(context));
}

// Two results are nested here: the outer one says whether the pool ran the job, the inner one is
// what fn returned. The context is added to an outer failure only; errors from fn pass through
// unchanged, with the context they already carry. The token is a fresh one and fn never sees it,
// so the job is not cancelled halfway through.
template <class T, class F>
boost::asio::awaitable<errors::AgentResult<T>> on_pool(runtime::BlockingPool& pool, std::string context, F fn) {
  auto done = co_await runtime::run_blocking(pool, runtime::CancellationToken(), [fn = std::move(fn)](const runtime::CancellationToken&) {
    return fn();
  });
  if (!done) co_return std::unexpected(join_failure(done.error(), std::move(context)));
  co_return std::move(*done);
}

}  // namespace

std::filesystem::path installs_file_path(const std::filesystem::path& data_root) { return data_root / kInstallsFileName; }

// White space is trimmed once, before the separators: " C:\Games\X\/ " becomes "C:\Games\X", while
// "X /" keeps the space after X. An entry made only of separators ends up empty, and loading drops
// it.
std::string clean_install_root(std::string_view entry) {
  std::string_view s = platform::paths::trim_unicode(entry);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return std::string(s);
}

// The key is for comparing only; the list keeps the cleaned spelling. Letters outside ASCII keep
// their case, so roots that differ in one of those stay separate on Windows too.
std::string install_root_key(platform::paths::Flavour flavour, std::string_view cleaned_root) {
  if (flavour != platform::paths::Flavour::Windows) return std::string(cleaned_root);
  std::string key = platform::paths::ascii_lower(cleaned_root);
  std::replace(key.begin(), key.end(), '/', '\\');
  return key;
}

std::expected<std::string, std::string> serialize_installs(const std::vector<std::string>& roots) {
  try {
    // dump throws on text that is not valid UTF-8; the exception is turned into an error value
    // here, so callers need no handler.
    return runtime::json::to_json(roots).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<std::string>, std::string> parse_installs(std::string_view bytes) {
  auto parsed = runtime::json::read_document<std::vector<std::string>>(without_bom(bytes));
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

errors::AgentResult<void> save_installs_blocking(platform::FileSystem& fs, const std::filesystem::path& path,
                                                 const std::vector<std::string>& roots) {
  // Serialising comes first, so a list that cannot be written as JSON fails before anything on
  // disk is touched.
  auto bytes = serialize_installs(roots);
  if (!bytes) return std::unexpected(errors::AgentError(errors::JsonError{bytes.error()}).with_context("serializing installs file"));
  // A file there that is not an installs file may still hold roots someone
  // wants back: it is kept aside before it is replaced.
  if (auto current = platform::read_whole_file(fs, path); current) {
    const std::string_view body = without_bom(*current);
    if (!ascii_blank(body) && !parse_installs(body)) {
      auto copy = path;
      copy += kInvalidInstallsSuffix;
      // The copy holds the bytes as read, byte-order mark included. If it cannot be written the
      // save stops here, with the original still in place.
      auto kept = atomic_file::write_blocking(fs, copy, as_bytes(*current));
      if (!kept) {
        return std::unexpected(std::move(kept.error())
                                   .with_context(fmt::format("keeping invalid installs file as {}", copy.string()))
                                   .with_context(fmt::format("writing installs file {}", path.string())));
      }
      log::warn(kTarget, "kept invalid installs file aside before replacing it",
                {log::field("path", path.string()), log::field("copy", copy.string())});
    }
  }
  auto written = atomic_file::write_blocking(fs, path, as_bytes(*bytes));
  if (!written) return std::unexpected(std::move(written.error()).with_context(fmt::format("writing installs file {}", path.string())));
  return {};
}

errors::AgentResult<std::vector<std::string>> load_installs_blocking(const InstallsAccess& access, const std::filesystem::path& path) {
  platform::FileSystem& fs = *access.files.fs;
  auto read = read_installs_bytes(fs, path);
  if (!read) return std::unexpected(std::move(read.error()));
  // An absent file is an empty list, and none is created for it.
  if (!*read) return std::vector<std::string>();
  const std::string& bytes = **read;

  std::vector<std::string> as_read;
  if (!ascii_blank(without_bom(bytes))) {
    auto parsed = parse_installs(bytes);
    if (parsed) {
      as_read = std::move(*parsed);
    } else {
      log::warn(kTarget, "invalid installs file; treating as empty",
                {log::field("path", path.string()), log::error_field("error", parsed.error())});
      return std::vector<std::string>();  // left as it is
    }
  }

  // Walking backwards lets the newest entry win. On Windows, "A", "B", "a/" with valid markers of
  // different products keeps "a", then "B", and drops "A"; reversing at the end gives "B", "a", so
  // the survivors stay in file order.
  std::vector<std::string> kept;  // last entry first
  std::set<std::string> keys;
  std::set<runtime::Uuid> products;
  for (auto it = as_read.rbegin(); it != as_read.rend(); ++it) {
    std::string root = clean_install_root(*it);
    if (root.empty()) {
      log::info(kTarget, "dropping empty install root from installs file");
      continue;
    }
    // The key is recorded before the marker is read, so an earlier spelling is dropped even when
    // the later one is then rejected; both name the same folder and so the same marker.
    if (!keys.insert(install_root_key(access.flavour, root)).second) {
      log::info(kTarget, "dropping earlier duplicate install root", {log::field("install_root", root)});
      continue;
    }
    auto marker = install_metadata::load_install_metadata_file_blocking(fs, install_metadata::marker_path(root));
    if (marker && *marker) {
      // Only a marker that was read claims its product. A root kept despite an unreadable marker
      // claims none, so it does not push out an earlier root.
      if (!products.insert((*marker)->product_id).second) {
        log::info(kTarget, "dropping earlier duplicate product install root",
                  {log::field("install_root", root), log::field("product_id", (*marker)->product_id.to_string())});
        continue;
      }
      kept.push_back(std::move(root));
    } else if (marker) {
      log::info(kTarget, "dropping stale install root because Orvalinde.ok is missing", {log::field("install_root", root)});
    } else if (errors::chain_has_json_error(marker.error())) {
      log::warn(kTarget, "dropping stale install root because Orvalinde.ok is invalid",
                {log::field("install_root", root), error_field(marker.error())});
    } else {
      // Failures other than bad JSON, such as a locked file, do not prove the install is gone, and
      // dropping the root would forget it for good once the list is saved.
      log::warn(kTarget, "keeping install root because Orvalinde.ok could not be loaded",
                {log::field("install_root", root), error_field(marker.error())});
      kept.push_back(std::move(root));
    }
  }
  std::vector<std::string> cleaned(kept.rbegin(), kept.rend());
  // The comparison is on exact text, so a single trailing separator removed from an entry is
  // enough to cause a rewrite.
  if (cleaned == as_read) return cleaned;

  // Someone changing the installs file holds its lock and writes the file
  // itself; and a file changed since it was read is not overwritten.
  std::optional<runtime::async::AsyncMutex::Guard> guard;
  // try_lock does not wait, so a caller that already holds this lock can load without blocking on
  // itself; it gets the cleaned list and the file is left to it. Once taken, the guard lasts until
  // the function returns and so covers both the second read and the save.
  if (access.lock && !(guard = access.lock->try_lock())) return cleaned;
  auto persist = [&]() -> errors::AgentResult<void> {
    auto again = read_installs_bytes(fs, path);
    if (!again) return std::unexpected(std::move(again.error()));
    // Differing bytes or a vanished file mean someone else acted since the first read; saving now
    // would undo their change or bring the file back.
    if (*again != *read) return {};
    return save_installs_blocking(fs, path, cleaned);
  };
  // A failed save is only logged: the cleaned list is valid without it, and the next load cleans
  // the file again.
  if (auto saved = persist(); !saved)
    log::warn(kTarget, "failed to persist sanitized installs file", {log::field("path", path.string()), error_field(saved.error())});
  return cleaned;
}

errors::AgentResult<std::optional<InstallLocation>> load_install_metadata_blocking(const InstallsAccess& access,
                                                                                  const std::filesystem::path& data_root,
                                                                                  const runtime::Uuid& product_id) {
  auto roots = load_installs_blocking(access, installs_file_path(data_root));
  if (!roots) return std::unexpected(std::move(roots.error()));
  for (const auto& root : *roots) {
    auto marker = install_metadata::load_install_metadata_file_blocking(*access.files.fs, install_metadata::marker_path(root));
    // A marker that cannot be read before the first match might have been
    // this product's, so the answer is unknown; one after it does not matter.
    if (!marker) return std::unexpected(std::move(marker.error()));
    // Markers are read afresh, so one that disappeared after the clean-up just skips its root.
    if (*marker && (*marker)->product_id == product_id) return InstallLocation{root, std::move(**marker)};
  }
  return std::nullopt;
}

// The job gets its own copy of access, but the lock inside it is a plain pointer, so the mutex
// must outlive the job.
boost::asio::awaitable<errors::AgentResult<std::vector<std::string>>> load_installs(InstallsAccess access, std::filesystem::path path) {
  auto context = fmt::format("reading installs file {}", path.string());
  co_return co_await on_pool<std::vector<std::string>>(*access.files.pool, std::move(context),
                                                       [access, path] { return load_installs_blocking(access, path); });
}

// Takes no lock itself. The list is passed by value, so the job writes it as it stood at the call.
boost::asio::awaitable<errors::AgentResult<void>> save_installs(install_metadata::FileAccess files, std::filesystem::path path,
                                                                std::vector<std::string> roots) {
  auto context = fmt::format("writing installs file {}", path.string());
  co_return co_await on_pool<void>(*files.pool, std::move(context),
                                   [files, path, roots = std::move(roots)] { return save_installs_blocking(*files.fs, path, roots); });
}

boost::asio::awaitable<errors::AgentResult<std::optional<InstallLocation>>> load_install_metadata(InstallsAccess access,
                                                                                                 std::filesystem::path data_root,
                                                                                                 runtime::Uuid product_id) {
  auto context = fmt::format("reading installs file {}", installs_file_path(data_root).string());
  co_return co_await on_pool<std::optional<InstallLocation>>(
      *access.files.pool, std::move(context),
      [access, data_root, product_id] { return load_install_metadata_blocking(access, data_root, product_id); });
}

}  // namespace duskline::state
