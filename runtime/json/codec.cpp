#include "runtime/json/codec.hpp"

namespace runtime::json {

std::string describe_found(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::Signed: return fmt::format("integer `{}`", value.signed_value);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case Value::Kind::Float: return fmt::format("floating point `{}`", value.text);
    // The text as JSON writes it, so a quote or a control character inside stays readable.
    case Value::Kind::String: return fmt::format("string {}", nlohmann::json(value.text).dump());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace runtime::json
