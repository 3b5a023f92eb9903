#pragma once
// A product's game settings and deletion exceptions (GET, PATCH and PUT
// /v1/products/{product_id}/settings). GET shows the registry's defaults,
// the values in the game's configuration file and the install's deletion
// exceptions; PATCH merges values into the file, PUT rewrites the file from
// the values alone; both replace the deletion exceptions when the request
// carries them (before the file is touched, so a later failure keeps them).
//
// The exceptions are stored by a load-change-save of the install's marker
// under its marker lock, on the marker as it is inside the lock, changing
// only the exceptions. A file that is not valid UTF-8 is shown with
// replacement characters; a PATCH with values refuses to write it back
// (invalid_request "Unreal ini config is not valid UTF-8") and leaves it as
// it is; a PUT, which replaces the whole file, writes it.
//
// Failures: the product detail ("fetching product detail from registry"
// over the cause); the install lookup's own error; PATCH and PUT without an
// install (product_not_installed "install metadata missing for product
// <id>"); the exceptions' and the location's refusals (invalid_request);
// the files' own errors.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/operations/operation_context.hpp"
#include "duskline/unreal_ini_config/ini_lines.hpp"
#include "runtime/json/codec.hpp"

namespace duskline::operations::settings {

// The request's `values`: an object whose members are all strings, each
// member once.
struct SettingsValues {
  std::map<std::string, std::string> entries;
};

struct UpdateSettingsRequest {
  SettingsValues values;
  std::optional<std::string> file;
  std::optional<std::vector<std::string>> deletion_exceptions;

  static constexpr std::string_view json_name = "UpdateSettingsRequest";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.defaulted("values", s.values);
    v.optional("file", s.file);
    v.optional("deletion_exceptions", s.deletion_exceptions);
  }
};

// {"file","defaults","current","deletion_exceptions"}, the maps in byte
// order of their names; `current` names a line "Section/Key" (or "Key"
// without section), the later of two equal names winning.
std::string build_settings_response(const std::string& relative_file, const std::map<std::string, std::string>& defaults,
                                    const std::vector<unreal_ini_config::IniLine>& lines,
                                    const std::optional<install_metadata::InstallMetadata>& metadata);

boost::asio::awaitable<errors::AgentResult<std::string>> get_settings(OperationContext context, runtime::Uuid product_id,
                                                                      std::optional<std::string> file);

enum class SettingsUpdate { Merge, Replace };

boost::asio::awaitable<errors::AgentResult<std::string>> update_settings(OperationContext context, runtime::Uuid product_id,
                                                                         UpdateSettingsRequest request, SettingsUpdate kind);

}  // namespace duskline::operations::settings

template <>
struct runtime::json::Codec<duskline::operations::settings::SettingsValues> {
  static Status read(const Reader& r, const Value& v, duskline::operations::settings::SettingsValues& out) {
    if (v.kind != Value::Kind::Object) return std::unexpected(r.invalid_type(v, "a map"));
    out.entries.clear();
    for (const auto& m : v.members) {
      std::string value;
      if (auto s = Codec<std::string>::read(r, m.value, value); !s) return s;
      if (!out.entries.emplace(m.key, std::move(value)).second)
        return std::unexpected(r.fail(m.key_end, "duplicate field `" + m.key + "`"));
    }
    return {};
  }
  static Ordered write(const duskline::operations::settings::SettingsValues& values) {
    Ordered out = Ordered::object();
    for (const auto& [k, v] : values.entries) out[k] = v;
    return out;
  }
};
