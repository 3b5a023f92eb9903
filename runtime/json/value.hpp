#pragma once
// The strict JSON layer's document tree and its parser.
//
// parse() reads a whole text through nlohmann's SAX parser into a Value tree
// that keeps what the library's own tree loses and the record readers need:
// every member of an object in document order (so a key given twice is still
// there to be refused), the exact text of every number, and the input offset
// where each value and key ended (for the " at line L column C" of errors).
// Nesting deeper than 128 levels, a leading byte-order mark and any text
// after the top-level value other than JSON white space are refused.
//
// Values own their texts; a tree is immutable once parsed and may be read from
// any number of threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::json {

inline constexpr std::size_t kMaxDepth = 128;

// One reading failure: the reader's message and where reading stopped
// (line from 1; column = bytes of that line read so far). Messages name keys
// and expected types, never a value read: a document may hold secrets, and
// these texts reach logs and answers.
class Error {
 public:
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  // The failure of a member's value, naming the member (" for field `key`")
  // unless a member further in is named already.
  Error for_field(std::string_view key) && {
    if (!names_field_) message_ += " for field `" + std::string(key) + "`";
    names_field_ = true;
    return std::move(*this);
  }
  // A message that names its member itself (missing, duplicate).
  Error naming_a_field() && {
    names_field_ = true;
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // "<message> at line L column C"
  std::string to_string() const;
  std::vector<std::string> chain() const { return {to_string()}; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
  bool names_field_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;  // non-negative integers beyond the signed range
  double float_value = 0;
  std::string text;  // a string's decoded text, or a number's text as written
  std::vector<Value> items;
  std::vector<Member> members;  // document order, duplicates kept
  std::size_t end = 0;          // input offset just past the value

  bool is_null() const { return kind == Kind::Null; }
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // input offset just past the key
  Value value;
};

// Line and column of an input offset, as Error reports them.
Error error_at(std::string_view input, std::size_t offset, std::string message);

// Parses one JSON text; only white space may surround the value.
Result<Value> parse(std::string_view input);

}  // namespace runtime::json
