/*
 * Names a parsed value's kind for error texts. Signed and unsigned numbers share one word, so a
 * range failure reads "invalid value: integer" whichever way the number was stored.
 */
#include "runtime/json/codec.hpp"

namespace runtime::json {

std::string describe_found(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Signed:
    case Value::Kind::Unsigned: return "integer";
    case Value::Kind::Float: return "floating point";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace runtime::json
