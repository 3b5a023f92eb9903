#pragma once
// The product settings file: per product, which runtime dependencies the
// agent has installed, so later patches skip them. One JSON object under the
// data root (<data root>/Metadata/<slug>/<slug>.product_settings.json):
//
//   {
//     "dependencies": {
//       "<id>": {
//         "hash": "<digest>",      (left out when empty)
//         "phase": "Succeeded",
//         "version": "<version>"
//       }
//     }
//   }
//
// written with two-space indentation and no newline at the end. Reading is
// wider: keys in any order, unknown keys skipped, records also as arrays of
// their values; a known key twice, a null text or a missing phase or version
// makes the file invalid, which reads as empty settings with a warning.
//
// The file is replaced atomically (a crash mid-write must not forget every
// installed dependency and rerun elevated installers). No lock: each caller
// loads, changes and saves in one sequence inside its patch request.

#include <filesystem>
#include <map>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/json/value.hpp"

namespace duskline::runtime_dependencies {

// "Succeeded" (read from "succeeded" in any letter case), or any other text
// held as it was read.
struct DependencyPhase {
  std::string text = "Succeeded";

  static DependencyPhase succeeded() { return {}; }
  static DependencyPhase from_text(std::string text);
  bool is_succeeded() const { return text == "Succeeded"; }
  bool operator==(const DependencyPhase&) const = default;
};

struct ProductDependencyState {
  std::string hash;
  DependencyPhase phase;
  std::string version;
  bool operator==(const ProductDependencyState&) const = default;
};

struct ProductSettings {
  std::map<std::string, ProductDependencyState> dependencies;  // by id, ascending bytes
  bool operator==(const ProductSettings&) const = default;
};

// The file's content, or the reader's failure.
runtime::json::Result<ProductSettings> parse_product_settings(std::string_view text);
// The written form; fails ("...") only for text that is not UTF-8.
std::expected<std::string, std::string> serialize_product_settings(const ProductSettings& settings);

class ProductSettingsStore {
 public:
  explicit ProductSettingsStore(std::filesystem::path path) : path_(std::move(path)) {}

  // <data root>/Metadata/<slug>/<slug>.product_settings.json; refused for a
  // slug that is not one plain name (config/path_names.hpp).
  static errors::AgentResult<ProductSettingsStore> for_product(const std::filesystem::path& data_root,
                                                               std::string_view product_slug);

  const std::filesystem::path& path() const { return path_; }
  // `ProductSettingsStore { path: "<path>" }`.
  std::string debug_string() const;

  // Missing, empty or blank file: empty settings. Unreadable: "reading
  // product settings {path}" over the I/O error. Invalid: the warning
  // "invalid runtime dependency product settings; treating as empty", empty
  // settings.
  errors::AgentResult<ProductSettings> load_blocking(platform::FileSystem& fs) const;
  // "creating {folder}", "serializing runtime dependency product settings",
  // "writing product settings {path}" (over the atomic replacement's chain).
  errors::AgentResult<void> save_blocking(platform::FileSystem& fs, const ProductSettings& settings) const;

  // The two on the blocking pool over the real file system.
  boost::asio::awaitable<errors::AgentResult<ProductSettings>> load(runtime::BlockingPool& pool) const;
  boost::asio::awaitable<errors::AgentResult<void>> save(runtime::BlockingPool& pool, ProductSettings settings) const;

 private:
  std::filesystem::path path_;
};

}  // namespace duskline::runtime_dependencies
