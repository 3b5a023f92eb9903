#include "runtime/json/value.hpp"

#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace runtime::json {

std::string Error::to_string() const { return fmt::format("{} at line {} column {}", message_, line_, column_); }

Error error_at(std::string_view input, std::size_t offset, std::string message) {
  if (offset > input.size()) offset = input.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(std::move(message), line, offset - line_start);
}

namespace {

// Hands the parser one byte at a time and records how far it has read, so
// the tree can note where each value ended: the SAX callbacks themselves
// carry no position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** progress) : at_(at), progress_(progress) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *progress_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** progress_;
};

class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::string_view input, const char* const* progress) : input_(input), progress_(progress) {}

  bool null() { return scalar(Value::Kind::Null); }
  bool boolean(bool v) {
    Value& value = place(Value::Kind::Bool);
    value.boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) {
    Value& value = place(Value::Kind::Signed, number_end());
    value.signed_value = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    // Non-negative integers arrive here; those within the signed range are
    // kept signed so readers see one form for one number.
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) return number_integer(static_cast<number_integer_t>(v));
    Value& value = place(Value::Kind::Unsigned, number_end());
    value.unsigned_value = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t& text) {
    Value& value = place(Value::Kind::Float, number_end());
    value.float_value = v;
    value.text = text;
    return true;
  }
  bool string(string_t& v) {
    Value& value = place(Value::Kind::String);
    value.text = std::move(v);
    return true;
  }
  bool binary(binary_t&) { return false; }  // not produced by the JSON format

  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(string_t& k) {
    stack_.back()->members.push_back(Member{std::move(k), offset(), Value{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    const std::string_view what = ex.what();
    std::string message;
    if (what.find("unexpected end of input") != std::string_view::npos ||
               (what.find("missing closing quote") != std::string_view::npos && position >= input_.size())) {
      if (what.find("missing closing quote") != std::string_view::npos) message = "EOF while parsing a string";
      else if (stack_.empty()) message = "EOF while parsing a value";
      else if (stack_.back()->kind == Value::Kind::Array) message = "EOF while parsing a list";
      else message = "EOF while parsing an object";
    } else if (what.find("; expected end of input") != std::string_view::npos) {
      message = "trailing characters";
    } else {
      // The library's wording without its "[json.exception...] parse error at ...: " prefix.
      const auto at = what.find("syntax error");
      message = std::string(at == std::string_view::npos ? what : what.substr(at));
    }
    // The library counts the byte that failed as read; an unexpected end reads nothing.
    if (position > input_.size()) position = input_.size();
    failure_.emplace(error_at(input_, position, std::move(message)));
    return false;
  }

  std::optional<Error>& failure() { return failure_; }
  Value& root() { return root_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*progress_ - input_.data()); }

  // The parser has read one byte past a number to see that it ended.
  std::size_t number_end() const {
    std::size_t end = offset();
    auto in_number = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
    while (end > 0 && !in_number(input_[end - 1])) --end;
    return end;
  }

  Value& place(Value::Kind kind, std::optional<std::size_t> end = std::nullopt) {
    Value* slot;
    if (stack_.empty()) {
      slot = &root_;
    } else if (Value* top = stack_.back(); top->kind == Value::Kind::Array) {
      slot = &top->items.emplace_back();
    } else {
      slot = &top->members.back().value;
    }
    slot->kind = kind;
    slot->end = end.value_or(offset());
    return *slot;
  }
  bool scalar(Value::Kind kind) {
    place(kind);
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      failure_.emplace(error_at(input_, offset(), "recursion limit exceeded"));
      return false;
    }
    // Parents never move while a child is open: a parent's siblings are
    // added only after the parent is closed.
    stack_.push_back(&place(kind));
    return true;
  }
  bool close() {
    stack_.back()->end = offset();
    stack_.pop_back();
    return true;
  }

  std::string_view input_;
  const char* const* progress_;
  Value root_;
  std::vector<Value*> stack_;
  std::optional<Error> failure_;
};

}  // namespace

Result<Value> parse(std::string_view input) {
  // The library would skip a byte-order mark; a JSON text has none, and a
  // file that begins with one is refused.
  if (input.starts_with("\xef\xbb\xbf")) return std::unexpected(error_at(input, 1, "expected value"));
  const char* progress = input.data();
  TreeBuilder builder(input, &progress);
  CountingIterator first(input.data(), &progress);
  CountingIterator last(input.data() + input.size(), &progress);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    if (builder.failure()) return std::unexpected(std::move(*builder.failure()));
    return std::unexpected(error_at(input, input.size(), "invalid JSON"));
  }
  return std::move(builder.root());
}

}  // namespace runtime::json
