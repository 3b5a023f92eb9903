#pragma once
// Strict reading of JSON documents into records, and writing them back.
//
// A record describes itself once, for both directions:
//
//   struct ModulePlatform {
//     std::string os;
//     std::string arch;
//     static constexpr std::string_view json_name = "ModulePlatform";
//     template <class V, class S> static void json_fields(V& v, S& self) {
//       v.required("os", self.os);
//       v.required("arch", self.arch);
//     }
//   };
//
// Field rules: required (present, not null), defaulted (keeps the member's
// initial value when absent; null is a type error) and optional (a
// std::optional; absent and null both give nothing). Keys match exactly and
// in any order; unknown keys are skipped; a known key given twice fails. A
// record may also come as an array of its values in field order, ending
// early when the remaining fields are not required.
//
// Failure texts follow one pattern ("missing field `x`", "duplicate field
// `x`", "invalid type: integer, expected struct X", "invalid value: integer,
// expected i32 for field `rank`", "invalid length 1, expected struct X with
// 6 elements"), each followed by where reading stopped. They name what was
// found by its kind only, never its value, and the innermost member whose
// value failed.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/json/time.hpp"
#include "runtime/json/value.hpp"
#include "runtime/uuid.hpp"

namespace runtime::json {

using Status = std::expected<void, Error>;
using Ordered = nlohmann::ordered_json;

// What kind of value was found, in the words of the type errors ("integer",
// "map"); never the value itself.
std::string describe_found(const Value& value);

class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}
  Error fail(std::size_t offset, std::string message) const { return error_at(input_, offset, std::move(message)); }
  Error invalid_type(const Value& value, std::string_view expected) const {
    return fail(value.end, fmt::format("invalid type: {}, expected {}", describe_found(value), expected));
  }
  Error invalid_value(const Value& value, std::string_view expected) const {
    return fail(value.end, fmt::format("invalid value: {}, expected {}", describe_found(value), expected));
  }

 private:
  std::string_view input_;
};

template <class T>
struct Codec;

template <class T>
concept JsonRecord = requires { T::json_name; };

template <>
struct Codec<std::string> {
  static Status read(const Reader& r, const Value& v, std::string& out) {
    if (v.kind != Value::Kind::String) return std::unexpected(r.invalid_type(v, "a string"));
    out = v.text;
    return {};
  }
  static Ordered write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static Status read(const Reader& r, const Value& v, bool& out) {
    if (v.kind != Value::Kind::Bool) return std::unexpected(r.invalid_type(v, "a boolean"));
    out = v.boolean;
    return {};
  }
  static Ordered write(bool v) { return v; }
};

template <class I>
  requires(std::same_as<I, std::int32_t> || std::same_as<I, std::int64_t>)
struct Codec<I> {
  static constexpr std::string_view kName = sizeof(I) == 4 ? "i32" : "i64";
  static Status read(const Reader& r, const Value& v, I& out) {
    if (v.kind == Value::Kind::Signed) {
      if (v.signed_value < std::numeric_limits<I>::min() || v.signed_value > std::numeric_limits<I>::max())
        return std::unexpected(r.invalid_value(v, kName));
      out = static_cast<I>(v.signed_value);
      return {};
    }
    if (v.kind == Value::Kind::Unsigned) return std::unexpected(r.invalid_value(v, kName));
    return std::unexpected(r.invalid_type(v, kName));
  }
  static Ordered write(I v) { return v; }
};

template <>
struct Codec<Uuid> {
  static Status read(const Reader& r, const Value& v, Uuid& out) {
    if (v.kind != Value::Kind::String) return std::unexpected(r.invalid_type(v, "a formatted UUID string"));
    auto parsed = Uuid::parse(v.text);
    if (!parsed) return std::unexpected(r.fail(v.end, parsed.error()));
    out = *parsed;
    return {};
  }
  static Ordered write(const Uuid& v) { return v.to_string(); }
};

template <>
struct Codec<Timestamp> {
  static Status read(const Reader& r, const Value& v, Timestamp& out) {
    if (v.kind != Value::Kind::String) return std::unexpected(r.invalid_type(v, "an RFC 3339 formatted date and time string"));
    auto parsed = parse_rfc3339(v.text);
    if (!parsed) return std::unexpected(r.fail(v.end, parsed.error()));
    out = *parsed;
    return {};
  }
  static Ordered write(const Timestamp& v) { return format_rfc3339(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(const Reader& r, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto s = Codec<T>::read(r, v, value); !s) return s;
    out = std::move(value);
    return {};
  }
  static Ordered write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Ordered(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const Reader& r, const Value& v, std::vector<T>& out) {
    if (v.kind != Value::Kind::Array) return std::unexpected(r.invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      if (auto s = Codec<T>::read(r, item, out.emplace_back()); !s) return s;
    }
    return {};
  }
  static Ordered write(const std::vector<T>& v) {
    Ordered out = Ordered::array();
    for (const T& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
};

// An enumeration written as the name of its value, also accepted as an
// object whose one key is that name with null as its value.
template <class E>
Status read_unit_enum(const Reader& r, const Value& v, E& out, std::span<const std::string_view> names, std::string_view enum_name) {
  const std::string* name = nullptr;
  std::size_t at = v.end;
  if (v.kind == Value::Kind::String) {
    name = &v.text;
  } else if (v.kind == Value::Kind::Object && v.members.size() == 1 && v.members[0].value.is_null()) {
    name = &v.members[0].key;
    at = v.members[0].key_end;
  } else {
    return std::unexpected(r.invalid_type(v, fmt::format("enum {}", enum_name)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*name == names[i]) {
      out = static_cast<E>(i);
      return {};
    }
  }
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return std::unexpected(r.fail(at, fmt::format("unknown variant, expected one of {}", expected)));
}

namespace detail {

enum class Rule : std::uint8_t { Required, Defaulted, Optional };

// Reads the value of one object member into the field whose key it names.
class MemberVisitor {
 public:
  MemberVisitor(const Reader& r, const Member& m, std::uint64_t& seen) : r_(r), m_(m), seen_(seen) {}
  template <class T>
  void required(std::string_view key, T& out) { visit(key, out); }
  template <class T>
  void defaulted(std::string_view key, T& out) { visit(key, out); }
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) { visit(key, out); }
  Status status;

 private:
  template <class T>
  void visit(std::string_view key, T& out) {
    const std::size_t index = index_++;
    if (done_ || key != m_.key) return;
    done_ = true;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen_ & bit) {
      status = std::unexpected(r_.fail(m_.key_end, fmt::format("duplicate field `{}`", key)).naming_a_field());
      return;
    }
    seen_ |= bit;
    status = Codec<T>::read(r_, m_.value, out);
    if (!status) status = std::unexpected(std::move(status.error()).for_field(key));
  }
  const Reader& r_;
  const Member& m_;
  std::uint64_t& seen_;
  std::size_t index_ = 0;
  bool done_ = false;
};

// At the closing brace: the first required field without a value fails.
class MissingVisitor {
 public:
  MissingVisitor(const Reader& r, std::size_t end, std::uint64_t seen) : r_(r), end_(end), seen_(seen) {}
  template <class T>
  void required(std::string_view key, T&) {
    const std::size_t index = index_++;
    if (status && !(seen_ & (std::uint64_t{1} << index)))
      status = std::unexpected(r_.fail(end_, fmt::format("missing field `{}`", key)).naming_a_field());
  }
  template <class T>
  void defaulted(std::string_view, T&) { ++index_; }
  template <class T>
  void optional(std::string_view, std::optional<T>&) { ++index_; }
  Status status;

 private:
  const Reader& r_;
  std::size_t end_;
  std::uint64_t seen_;
  std::size_t index_ = 0;
};

class CountVisitor {
 public:
  template <class T>
  void required(std::string_view, T&) { ++count; }
  template <class T>
  void defaulted(std::string_view, T&) { ++count; }
  template <class T>
  void optional(std::string_view, std::optional<T>&) { ++count; }
  std::size_t count = 0;
};

// The array form: values in field order.
class ArrayVisitor {
 public:
  ArrayVisitor(const Reader& r, const Value& v) : r_(r), v_(v) {}
  template <class T>
  void required(std::string_view key, T& out) {
    const std::size_t index = index_++;
    if (!status) return;
    if (index >= v_.items.size()) {
      short_ = true;
      return;
    }
    read_item(key, index, out);
  }
  template <class T>
  void defaulted(std::string_view key, T& out) { read_if_present(key, out); }
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) { read_if_present(key, out); }
  Status status;
  bool short_ = false;  // a required field lies beyond the array's end

 private:
  template <class T>
  void read_if_present(std::string_view key, T& out) {
    const std::size_t index = index_++;
    if (!status || short_ || index >= v_.items.size()) return;
    read_item(key, index, out);
  }
  template <class T>
  void read_item(std::string_view key, std::size_t index, T& out) {
    status = Codec<T>::read(r_, v_.items[index], out);
    if (!status) status = std::unexpected(std::move(status.error()).for_field(key));
  }
  const Reader& r_;
  const Value& v_;
  std::size_t index_ = 0;
};

class WriteVisitor {
 public:
  template <class T>
  void required(std::string_view key, const T& v) { out[std::string(key)] = Codec<T>::write(v); }
  template <class T>
  void defaulted(std::string_view key, const T& v) { out[std::string(key)] = Codec<T>::write(v); }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& v) { out[std::string(key)] = Codec<std::optional<T>>::write(v); }
  Ordered out = Ordered::object();
};

}  // namespace detail

template <JsonRecord T>
struct Codec<T> {
  static Status read(const Reader& r, const Value& v, T& out) {
    if (v.kind == Value::Kind::Object) {
      std::uint64_t seen = 0;
      for (const Member& m : v.members) {
        detail::MemberVisitor visitor(r, m, seen);
        T::json_fields(visitor, out);
        if (!visitor.status) return visitor.status;
      }
      detail::MissingVisitor missing(r, v.end, seen);
      T::json_fields(missing, out);
      return missing.status;
    }
    if (v.kind == Value::Kind::Array) {
      detail::ArrayVisitor visitor(r, v);
      T::json_fields(visitor, out);
      if (!visitor.status) return visitor.status;
      detail::CountVisitor counter;
      T::json_fields(counter, out);
      if (visitor.short_)
        return std::unexpected(r.fail(v.end, fmt::format("invalid length {}, expected struct {} with {} elements", v.items.size(), T::json_name, counter.count)));
      if (v.items.size() > counter.count)
        return std::unexpected(r.fail(v.end, fmt::format("invalid length {}, expected fewer elements in array", v.items.size())));
      return {};
    }
    return std::unexpected(r.invalid_type(v, fmt::format("struct {}", T::json_name)));
  }
  static Ordered write(const T& v) {
    detail::WriteVisitor visitor;
    T::json_fields(visitor, v);
    return std::move(visitor.out);
  }
};

// Reads a whole document of type T; only white space may surround it.
template <class T>
Result<T> read_document(std::string_view input) {
  auto tree = parse(input);
  if (!tree) return std::unexpected(std::move(tree.error()));
  T out{};
  Reader reader(input);
  if (auto s = Codec<T>::read(reader, *tree, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
Ordered to_json(const T& value) {
  return Codec<T>::write(value);
}

// Compact text in the record's key order.
template <class T>
std::string dump_compact(const T& value) {
  return to_json(value).dump();
}

}  // namespace runtime::json
