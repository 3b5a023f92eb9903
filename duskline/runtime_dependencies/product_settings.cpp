/*
 * Keeps the record of a product's installed dependencies in a JSON file. ProductSettingsStore
 * holds only the path: load and save hand a copy of the store to the blocking pool, where
 * load_blocking and save_blocking do the file work. Reading goes from text through private record
 * types to ProductSettings, while writing builds the document directly from ProductSettings.
 * Nothing is cached between calls, so a change means loading, editing and saving the whole object.
 */
#include "duskline/runtime_dependencies/product_settings.hpp"

#include <fmt/format.h>

#include "duskline/atomic_file/atomic_file.hpp"
#include "duskline/config/path_names.hpp"
#include "duskline/config/sidecar_config.hpp"
#include "duskline/errors/blocking_task.hpp"
#include "platform/process_text.hpp"
#include "runtime/json/codec.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"


namespace runtime::json {

// Accepts any string as a phase, so an unfamiliar phase does not make the document invalid;
// from_text settles its form. These specializations must be declared before the records that use
// them are read.
template <>
struct Codec<duskline::runtime_dependencies::DependencyPhase> {
  static Status read(const Reader& r, const Value& v, duskline::runtime_dependencies::DependencyPhase& out) {
    std::string text;
    if (auto s = Codec<std::string>::read(r, v, text); !s) return s;
    out = duskline::runtime_dependencies::DependencyPhase::from_text(std::move(text));
    return {};
  }
};

// Reads an object with free keys, such as the dependency ids, into a map. A failing member ends
// the read at once and leaves the map partly filled, so the output counts only on success.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(const Reader& r, const Value& v, std::map<std::string, T>& out) {
    if (v.kind != Value::Kind::Object) return std::unexpected(r.invalid_type(v, "a map"));
    out.clear();
    for (const Member& m : v.members) {
      // A fresh value for each member keeps a field that is absent here from inheriting the
      // previous member's text.
      T value{};
      if (auto s = Codec<T>::read(r, m.value, value); !s) return s;
      out.insert_or_assign(m.key, std::move(value));
    }
    return {};
  }
};

}  // namespace runtime::json

namespace duskline::runtime_dependencies {
namespace {

using errors::AgentError;
using errors::AgentResult;
constexpr std::string_view kSettingsTarget = "duskline::runtime_dependencies::product_settings";

// The reading forms of the two records.
struct StateRecord {
  std::string hash;
  DependencyPhase phase;
  std::string version;
  static constexpr std::string_view json_name = "ProductDependencyState";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    // The hash may be absent because the writer leaves an empty one out; such an entry reads back
    // with an empty hash.
    v.defaulted("hash", s.hash);
    v.required("phase", s.phase);
    v.required("version", s.version);
  }
};

struct SettingsRecord {
  std::map<std::string, StateRecord> dependencies;
  static constexpr std::string_view json_name = "ProductSettings";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    // A document without this key reads as one with no dependencies rather than as an error.
    v.defaulted("dependencies", s.dependencies);
  }
};

std::string settings_path_text(const std::filesystem::path& path) { return platform::utf8_lossy(path.string()); }

// An empty text also counts as blank, since the search finds nothing in it.
bool blank_text(std::string_view text) { return text.find_first_not_of(" \t\n\r\f") == std::string_view::npos; }

}  // namespace

// Folds ASCII letters only and compares the whole text, so "SUCCEEDED" becomes "Succeeded" while
// "succeeded " with a trailing space stays as it is. The length test comes first and also keeps
// the index inside the constant.
DependencyPhase DependencyPhase::from_text(std::string text) {
  static constexpr std::string_view kSucceeded = "succeeded";
  bool succeeded = text.size() == kSucceeded.size();
  for (std::size_t i = 0; succeeded && i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    succeeded = c == kSucceeded[i];
  }
  if (succeeded) return DependencyPhase::succeeded();
  return DependencyPhase{std::move(text)};
}

// Moves the texts out of the record, which is local and not used again. A failure is returned as
// it is; load_blocking is the one that turns it into empty settings.
runtime::json::Result<ProductSettings> parse_product_settings(std::string_view text) {
  auto record = runtime::json::read_document<SettingsRecord>(text);
  if (!record) return std::unexpected(std::move(record.error()));
  ProductSettings out;
  for (auto& [id, state] : record->dependencies)
    out.dependencies.emplace(id, ProductDependencyState{std::move(state.hash), std::move(state.phase), std::move(state.version)});
  return out;
}

std::expected<std::string, std::string> serialize_product_settings(const ProductSettings& settings) {
  runtime::json::Ordered dependencies = runtime::json::Ordered::object();
  for (const auto& [id, state] : settings.dependencies) {
    runtime::json::Ordered entry = runtime::json::Ordered::object();
    // Leaving the key out loses nothing, because the reader fills a missing hash with an empty
    // text.
    if (!state.hash.empty()) entry["hash"] = state.hash;
    entry["phase"] = state.phase.text;
    entry["version"] = state.version;
    dependencies[id] = std::move(entry);
  }
  runtime::json::Ordered document = runtime::json::Ordered::object();
  document["dependencies"] = std::move(dependencies);
  // Rendering is the step that can throw, on text that is not UTF-8. Catching it here turns the
  // exception into an ordinary error for save_blocking.
  try {
    return document.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The slug becomes both a folder name and part of the file name, so it is checked before any path
// is built from it.
AgentResult<ProductSettingsStore> ProductSettingsStore::for_product(const std::filesystem::path& data_root,
                                                                   std::string_view product_slug) {
  if (auto ok = config::check_slug(config::SlugUse::ProductFolder, product_slug); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::string slug(product_slug);
  return ProductSettingsStore(config::SidecarConfig::metadata_dir(data_root) / slug / (slug + ".product_settings.json"));
}

std::string ProductSettingsStore::debug_string() const {
  std::string quoted = "\"";
  // Quotes and backslashes are escaped one character at a time: a"b becomes a\"b. The opening
  // quote is already in the buffer, and the closing one comes from the format string.
  for (const char c : settings_path_text(path_)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("ProductSettingsStore {{ path: {}\" }}", quoted);
}

AgentResult<ProductSettings> ProductSettingsStore::load_blocking(platform::FileSystem& fs) const {
  auto bytes = platform::read_whole_file(fs, path_);
  if (!bytes) {
    // A missing file is the normal state before the first save, so it is not an error. Other read
    // failures are returned, since taking them for empty settings could lead to a save over
    // records that still exist.
    if (bytes.error().kind == runtime::IoErrorKind::NotFound) return ProductSettings{};
    return std::unexpected(AgentError(std::move(bytes.error())).with_context("reading product settings " + settings_path_text(path_)));
  }
  // Tested before parsing, because a blank text is not a JSON document and would otherwise log the
  // warning below.
  if (blank_text(*bytes)) return ProductSettings{};
  auto parsed = parse_product_settings(*bytes);
  if (!parsed) {
    runtime::log::warn(kSettingsTarget, "invalid runtime dependency product settings; treating as empty",
                       {runtime::log::field("path", settings_path_text(path_)), runtime::log::field("error", parsed.error().to_string())});
    return ProductSettings{};
  }
  return std::move(*parsed);
}

// Creates the folder, then renders the text, then replaces the file. A rendering failure therefore
// leaves the existing file untouched, though the folder may already have been made.
AgentResult<void> ProductSettingsStore::save_blocking(platform::FileSystem& fs, const ProductSettings& settings) const {
  if (path_.has_parent_path()) {
    if (auto made = platform::create_directories(fs, path_.parent_path()); !made)
      return std::unexpected(AgentError(std::move(made.error())).with_context("creating " + settings_path_text(path_.parent_path())));
  }
  auto text = serialize_product_settings(settings);
  if (!text)
    return std::unexpected(AgentError::message(text.error()).with_context("serializing runtime dependency product settings"));
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto written = atomic_file::write_blocking(fs, path_, bytes); !written)
    return std::unexpected(std::move(written.error()).with_context("writing product settings " + settings_path_text(path_)));
  return {};
}

// The lambda copies the store, so the pool thread does not depend on this object. A failure of the
// pool task is reported apart from the result of the load, which is passed on unchanged.
boost::asio::awaitable<AgentResult<ProductSettings>> ProductSettingsStore::load(runtime::BlockingPool& pool) const {
  auto done = co_await runtime::run_blocking(pool, runtime::CancellationToken{}, [store = *this](const runtime::CancellationToken&) {
    return store.load_blocking(platform::posix_file_system());
  });
  if (!done) co_return std::unexpected(errors::blocking_task_failure(done.error(), "file task"));
  co_return std::move(*done);
}

// The settings are taken by value and moved into the task, so later changes by the caller cannot
// reach the text being written. The token is a fresh one, so a pause of the request does not
// cancel the save.
boost::asio::awaitable<AgentResult<void>> ProductSettingsStore::save(runtime::BlockingPool& pool, ProductSettings settings) const {
  auto done = co_await runtime::run_blocking(
      pool, runtime::CancellationToken{},
      [store = *this, settings = std::move(settings)](const runtime::CancellationToken&) {
        return store.save_blocking(platform::posix_file_system(), settings);
      });
  if (!done) co_return std::unexpected(errors::blocking_task_failure(done.error(), "file task"));
  co_return std::move(*done);
}

}  // namespace duskline::runtime_dependencies
