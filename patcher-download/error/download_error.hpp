/*
 * Holds one failure as a variant of small structs, each with just the data its text needs. Variant
 * structs convert implicitly, so code can return one directly where a DownloadResult is expected.
 * Context is added by wrapping an error in another, and the queries look at the outermost layer
 * alone.
 */
#pragma once
// DownloadError: every failure of the range engine and its HTTP client, with
// fixed display texts. Texts and the variant order are what the batch retry
// decisions and the patcher's error conversion look at.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "http/body_source.hpp"
#include "runtime/io_error.hpp"

namespace patcher_download {

class DownloadError {
 public:
  struct Cancelled {};
  struct InvalidRange { std::uint64_t start; std::uint64_t end; };
  struct InvalidRequest { std::string message; };
  struct HttpRequest { std::string message; };
  struct HttpStatus { std::uint16_t status; std::string url; };
  struct HttpBodyRead { std::string message; };
  struct Multipart { std::string message; };
  struct ContentRangeMismatch { std::string message; };
  struct SegmentOutOfBounds { std::string message; };
  struct Verification { std::string message; };
  struct Decompression { std::string message; };
  struct Io { runtime::IoError error; };
  // The pointer breaks the recursion, since the variant can't contain its own class by value.
  // Copies share the source, which is const and so can't change under them.
  struct WithContext { std::shared_ptr<const DownloadError> source; std::string context; };

  using Value = std::variant<Cancelled, InvalidRange, InvalidRequest, HttpRequest, HttpStatus, HttpBodyRead, Multipart,
                             ContentRangeMismatch, SegmentOutOfBounds, Verification, Decompression, Io, WithContext>;

  // The constraint limits this implicit constructor to what Value itself can be built from, so
  // unrelated types fail at the call rather than inside the initializer.
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  DownloadError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct

  // Takes over the source and adds an outer layer. A wrapped Cancelled therefore answers false to
  // is<Cancelled>() until the caller follows the source.
  static DownloadError with_context(std::string context, DownloadError source) {
    return WithContext{std::make_shared<const DownloadError>(std::move(source)), std::move(context)};
  }

  const Value& value() const { return value_; }
  // The tag is the position in Value, from 0 for Cancelled to 12 for WithContext, so reordering
  // the list changes the tags.
  std::uint16_t tag() const { return static_cast<std::uint16_t>(value_.index()); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value_); }

  std::string to_string() const;
  std::string debug_string() const;
  // Copies the outer value, while a WithContext copy still points to the same source.
  DownloadError clone() const { return *this; }

 private:
  Value value_;
};

template <class T = void>
using DownloadResult = std::expected<T, DownloadError>;

using http_client::BodyStreamError;

DownloadError download_error_from_io(const BodyStreamError& error);
DownloadError download_error_from_io(const runtime::IoError& error);
DownloadError segment_read_error_from_io(const BodyStreamError& error);

}  // namespace patcher_download
