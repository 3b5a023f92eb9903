/*
 * Turns one entry of a command's JSON arguments into a typed value or a rejection text. Each
 * public reader starts with lookup, which yields a pointer to the stored value or a failure, then
 * checks the JSON type and copies the value out. The free helpers produce bare reasons, and
 * failure wraps them once with the key and command name. Types are not converted: a number where a
 * string is wanted is rejected.
 */
#include "launcher/shell/bridge/command_args.hpp"

#include <fmt/format.h>

namespace launcher::shell {

using nlohmann::json;

// Scalars carry their value and containers only their kind: 5 gives "integer `5`", while an array
// of any length gives "sequence". Strings go through dump, so they appear with their JSON quotes
// and escapes.
std::string describe_found(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "unit value";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

namespace {

// Gives a reason without key or command, for example "invalid type: integer `5`, expected a
// string"; the calling reader adds the rest through failure.
std::string invalid_type(const json& value, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_found(value), wanted);
}

// A string or null field of an option record.
std::expected<std::optional<std::string>, std::string> optional_string_field(const json& value) {
  // This is a success holding an empty optional, not an error, so callers must test the outer
  // result before the inner one.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// The unit-variant rules: a string naming a variant, or a map holding it.
template <class E>
std::expected<E, std::string> variant(const json& value, std::initializer_list<std::pair<std::string_view, E>> names) {
  // Runs only when a name did not match. Two names read "`ready` or `error`"; three would read
  // "`a`, `b` or `c`", since " or " is put only before the last one.
  const auto expected_list = [&] {
    std::string out;
    std::size_t i = 0;
    for (const auto& [name, _] : names) {
      if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
      out += fmt::format("`{}`", name);
      ++i;
    }
    return out;
  };
  const json* name = nullptr;
  if (value.is_string()) {
    name = &value;
  } else if (value.is_object() && value.size() == 1 && value.begin().key().size() > 0) {
    // {"ready": null} is the map form of a unit variant.
    const std::string key = value.begin().key();
    for (const auto& [candidate, variant_value] : names) {
      if (candidate == key) return variant_value;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", key, expected_list()));
  } else {
    // An object with no keys, several keys or one empty key ends here too, along with numbers,
    // booleans, arrays and null.
    return std::unexpected(invalid_type(value, "string or map"));
  }
  // Only the string branch reaches this point, because the other two have returned, so `name` is
  // set.
  const auto text = name->get<std::string>();
  for (const auto& [candidate, variant_value] : names) {
    if (candidate == text) return variant_value;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, expected_list()));
}

}  // namespace

// Must be applied once per rejection. Errors coming out of lookup have already passed through it,
// which is why the readers return those unchanged.
std::string CommandArgs::failure(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// The pointer refers into args_ or to the shared null below, so it is valid only while this object
// lives. On success it is not null, and readers may dereference it straight away.
Arg<const json*> CommandArgs::lookup(std::string_view key, bool optional) const {
  // Static, because its address is handed out and has to stay valid after the call.
  static const json null_value;
  if (!args_) {
    return std::unexpected(failure(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  if (args_->is_object()) {
    const auto it = args_->find(key);
    // A key that is present with a null value counts as found. For a required string the rejection
    // is then about the type, "unit value", and not about a missing key.
    if (it != args_->end()) return &*it;
  }
  if (optional) return &null_value;
  return std::unexpected(failure(key, fmt::format("command {} missing required key {}", command_, key)));
}

Arg<std::string> CommandArgs::text(std::string_view key) const {
  auto value = lookup(key, false);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(failure(key, invalid_type(**value, "a string")));
  return (*value)->get<std::string>();
}

// A missing key and an explicit null both give an empty optional; a value of another type is still
// rejected.
Arg<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  auto value = lookup(key, true);
  if (!value) return std::unexpected(value.error());
  auto field = optional_string_field(**value);
  if (!field) return std::unexpected(failure(key, field.error()));
  return *field;
}

Arg<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  auto value = lookup(key, false);
  if (!value) return std::unexpected(value.error());
  const json& list = **value;
  if (!list.is_array()) return std::unexpected(failure(key, invalid_type(list, "a sequence")));
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    // One wrong item rejects the whole list, so no partial result gets out. An empty array is
    // accepted and gives an empty vector.
    if (!item.is_string()) return std::unexpected(failure(key, invalid_type(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Takes the record as an object or as an array in field order. In the object form `defaultPath`
// may be left out; the array form needs both places, so ["file", null] passes and ["file"] fails
// with "invalid length 1". The text of `kind` is not judged here: any string is passed on.
Arg<PathPickOptions> CommandArgs::path_pick_options(std::string_view key) const {
  auto value = lookup(key, false);
  if (!value) return std::unexpected(value.error());
  const json& v = **value;
  const json* kind = nullptr;
  const json* default_path = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("kind"); it != v.end()) kind = &*it;
    if (auto it = v.find("defaultPath"); it != v.end()) default_path = &*it;
    if (kind == nullptr) return std::unexpected(failure(key, "missing field `kind`"));
  } else if (v.is_array()) {
    if (v.size() < 2) {
      return std::unexpected(
          failure(key, fmt::format("invalid length {}, expected struct PathPickOptions with 2 elements", v.size())));
    }
    if (v.size() > 2) {
      return std::unexpected(failure(key, fmt::format("invalid length {}, expected fewer elements in array", v.size())));
    }
    kind = &v[0];
    default_path = &v[1];
  } else {
    return std::unexpected(failure(key, invalid_type(v, "struct PathPickOptions")));
  }
  PathPickOptions out;
  if (!kind->is_string()) return std::unexpected(failure(key, invalid_type(*kind, "a string")));
  out.kind = kind->get<std::string>();
  // Stays unset only for an object without `defaultPath`; a null value is handled by
  // optional_string_field and has the same outcome.
  if (default_path != nullptr) {
    auto field = optional_string_field(*default_path);
    if (!field) return std::unexpected(failure(key, field.error()));
    out.default_path = *field;
  }
  return out;
}

Arg<std::optional<OpenDirectoryDialogOptions>> CommandArgs::open_directory_options(std::string_view key) const {
  auto value = lookup(key, true);
  if (!value) return std::unexpected(value.error());
  const json& v = **value;
  // A missing or null argument succeeds with no record at all, whereas {} succeeds with a record
  // whose path is empty.
  if (v.is_null()) return std::nullopt;
  const json* default_path = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("defaultPath"); it != v.end()) default_path = &*it;
  } else if (v.is_array()) {
    if (v.empty()) {
      return std::unexpected(
          failure(key, "invalid length 0, expected struct OpenDirectoryDialogOptions with 1 element"));
    }
    if (v.size() > 1) {
      return std::unexpected(failure(key, fmt::format("invalid length {}, expected fewer elements in array", v.size())));
    }
    default_path = &v[0];
  } else {
    return std::unexpected(failure(key, invalid_type(v, "struct OpenDirectoryDialogOptions")));
  }
  OpenDirectoryDialogOptions out;
  if (default_path != nullptr) {
    auto field = optional_string_field(*default_path);
    if (!field) return std::unexpected(failure(key, field.error()));
    out.default_path = *field;
  }
  return out;
}

Arg<RendererStatus> CommandArgs::renderer_status(std::string_view key) const {
  auto value = lookup(key, false);
  if (!value) return std::unexpected(value.error());
  auto status = variant<RendererStatus>(**value, {{"ready", RendererStatus::Ready}, {"error", RendererStatus::Error}});
  if (!status) return std::unexpected(failure(key, status.error()));
  return *status;
}

Arg<RegistryStatus> CommandArgs::registry_status(std::string_view key) const {
  auto value = lookup(key, false);
  if (!value) return std::unexpected(value.error());
  auto status = variant<RegistryStatus>(
      **value, {{"authenticated", RegistryStatus::Authenticated}, {"signed_out", RegistryStatus::SignedOut}});
  if (!status) return std::unexpected(failure(key, status.error()));
  return *status;
}

// The key has to be present, but its value may be of any type, null included. The caller gets its
// own copy.
Arg<json> CommandArgs::any(std::string_view key) const {
  auto value = lookup(key, false);
  if (!value) return std::unexpected(value.error());
  return **value;
}

}  // namespace launcher::shell
