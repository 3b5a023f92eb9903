/*
 * Reads and changes a product's ini settings and answers both kinds of request with the same JSON.
 * Both entry points begin with load_context, whose profile and install root then go into finding
 * the ini file. An update stores deletion exceptions first, then takes the file's lines or an
 * empty list, folds the values in and writes the result. The answer is built from the lines and
 * metadata in memory, so neither file is read again after a write.
 */
#include "duskline/operations/settings/settings.hpp"

#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/operations/marker_lock.hpp"
#include "duskline/operations/settings/deletion_exceptions.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/unreal_ini_config/config_file.hpp"
#include "duskline/unreal_ini_config/location.hpp"

namespace duskline::operations::settings {

namespace {

using errors::AgentError;
using errors::CodedError;
using errors::ErrorCode;
using runtime::json::Ordered;

// An empty install means the product is not installed: get_settings carries on without it,
// update_settings refuses.
struct SettingsContext {
  registry_client::ProductProfile profile = registry_client::ProductProfile::Live;
  std::map<std::string, std::string> defaults;
  std::optional<state::InstallLocation> install;
};

AgentError coded(ErrorCode code, std::string message) { return errors::into_error(CodedError{code, std::move(message), std::nullopt}); }

// The detail's defaults and profile, then the install (none is no failure here).
boost::asio::awaitable<errors::AgentResult<SettingsContext>> load_context(const OperationContext& context, runtime::Uuid product_id) {
  auto detail = co_await registry_client::cached_get_product(context.state->registry, *context.pool, product_id, false, {});
  if (!detail) co_return std::unexpected(std::move(detail.error()).with_context("fetching product detail from registry"));
  SettingsContext out;
  out.profile = detail->product.product_profile;
  // A key the registry lists twice keeps its later value.
  for (const auto& d : detail->config_defaults) out.defaults.insert_or_assign(d.key, d.value);
  auto install = co_await state::load_install_metadata(context.installs(), context.state->data_root, product_id);
  if (!install) co_return std::unexpected(std::move(install.error()));
  // The outer layer is the result of the look-up, already checked; what is moved here is the
  // optional inside it, which may be empty.
  out.install = std::move(*install);
  co_return out;
}

// Replaces the install's exceptions in its marker, reloaded under the
// install's marker lock; the other fields stay as another writer left them.
boost::asio::awaitable<errors::AgentResult<void>> store_deletion_exceptions(const OperationContext& context,
                                                                            state::InstallLocation& install,
                                                                            const std::vector<std::string>& requested) {
  // Checked before the lock is taken, so a refused pattern neither waits for the marker nor
  // touches it.
  auto normalized = normalize_deletion_exceptions(requested);
  if (!normalized) co_return std::unexpected(errors::into_error(std::move(normalized.error())));
  // The guard is a local of the coroutine and lives until the save below has finished. Letting it
  // go earlier would allow another writer's change to land between load and save and be
  // overwritten.
  auto guard = co_await lock_marker(*context.state, install.install_root);
  const auto path = install_metadata::marker_path(install.install_root);
  auto marker = co_await install_metadata::load_install_metadata_file(context.files(), path);
  if (!marker) co_return std::unexpected(std::move(marker.error()));
  // The marker may have gone, or come to belong to another product, since load_context ran, so the
  // id is compared again inside the lock.
  if (!*marker || (*marker)->product_id != install.metadata.product_id)
    co_return std::unexpected(coded(ErrorCode::ProductNotInstalled,
                                    "install metadata missing for product " + install.metadata.product_id.to_string()));
  // `install` belongs to the caller, so the freshly loaded metadata also reaches the answer that
  // update_settings builds.
  install.metadata = std::move(**marker);
  install.metadata.deletion_exceptions = std::move(*normalized);
  co_return co_await install_metadata::save_install_metadata_file(context.files(), path, install.metadata);
}

}  // namespace

std::string build_settings_response(const std::string& relative_file, const std::map<std::string, std::string>& defaults,
                                    const std::vector<unreal_ini_config::IniLine>& lines,
                                    const std::optional<install_metadata::InstallMetadata>& metadata) {
  std::map<std::string, std::string> current;
  // Lines that are not key/value pairs add nothing to the answer.
  for (const auto& line : lines)
    if (const auto* kv = std::get_if<unreal_ini_config::IniKeyValue>(&line))
      current.insert_or_assign(kv->section ? *kv->section + "/" + kv->key : kv->key, kv->value);
  Ordered out = Ordered::object();
  out["file"] = relative_file;
  // Created before the loop so that an empty map still shows as {} and the key is not missing.
  out["defaults"] = Ordered::object();
  for (const auto& [k, v] : defaults) out["defaults"][k] = v;
  out["current"] = Ordered::object();
  for (const auto& [k, v] : current) out["current"][k] = v;
  out["deletion_exceptions"] = runtime::json::to_json(metadata ? metadata->deletion_exceptions : std::vector<std::string>{});
  // Compact output. The replace handler matters because text from the ini file may hold invalid
  // UTF-8, on which the default handler would throw.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

boost::asio::awaitable<errors::AgentResult<std::string>> get_settings(OperationContext context, runtime::Uuid product_id,
                                                                      std::optional<std::string> file) {
  auto loaded = co_await load_context(context, product_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Stays empty for a product that is not installed; resolve_settings_path then has to find the
  // file, or refuse, without a root.
  std::optional<std::filesystem::path> root;
  if (loaded->install) root = loaded->install->install_root;
  auto location = unreal_ini_config::resolve_settings_path(loaded->profile, root, file, context.env, *context.fs);
  if (!location) co_return std::unexpected(errors::into_error(std::move(location.error())));
  auto reading = co_await unreal_ini_config::read(*context.pool, *context.fs, *location);
  if (!reading) co_return std::unexpected(std::move(reading.error()));
  std::optional<install_metadata::InstallMetadata> metadata;
  if (loaded->install) metadata = loaded->install->metadata;
  co_return build_settings_response(location->relative, loaded->defaults, reading->lines, metadata);
}

boost::asio::awaitable<errors::AgentResult<std::string>> update_settings(OperationContext context, runtime::Uuid product_id,
                                                                         UpdateSettingsRequest request, SettingsUpdate kind) {
  auto loaded = co_await load_context(context, product_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!loaded->install)
    co_return std::unexpected(coded(ErrorCode::ProductNotInstalled, "install metadata missing for product " + product_id.to_string()));
  auto& install = *loaded->install;
  // An absent list leaves the stored exceptions alone, while a present but empty one clears them.
  if (request.deletion_exceptions)
    if (auto stored = co_await store_deletion_exceptions(context, install, *request.deletion_exceptions); !stored)
      co_return std::unexpected(std::move(stored.error()));

  auto location = unreal_ini_config::resolve_settings_path(loaded->profile, std::filesystem::path(install.install_root), request.file,
                                                           context.env, *context.fs);
  if (!location) co_return std::unexpected(errors::into_error(std::move(location.error())));
  // A reference into the request, emptied by the move into split_section_keys, so the tests on
  // values.empty() have to come before that call.
  auto& values = request.values.entries;
  std::vector<unreal_ini_config::IniLine> lines;
  // Replace skips the read and starts with no lines, so nothing from the old file is carried over.
  if (kind == SettingsUpdate::Merge) {
    auto reading = co_await unreal_ini_config::read(*context.pool, *context.fs, *location);
    if (!reading) co_return std::unexpected(std::move(reading.error()));
    // Without values a merge writes nothing, so a lossy reading can still be shown.
    if (!values.empty() && reading->lossy)
      co_return std::unexpected(coded(ErrorCode::InvalidRequest, "Unreal ini config is not valid UTF-8"));
    lines = std::move(reading->lines);
  }
  // A merge with no values leaves the file untouched, while a replace writes even when no values
  // were sent.
  if (kind == SettingsUpdate::Replace || !values.empty()) {
    unreal_ini_config::split_section_keys(lines, std::move(values));
    if (auto written = co_await unreal_ini_config::write(*context.pool, *context.fs, *location->path, lines); !written)
      co_return std::unexpected(std::move(written.error()));
  }
  co_return build_settings_response(location->relative, loaded->defaults, lines, install.metadata);
}

}  // namespace duskline::operations::settings
