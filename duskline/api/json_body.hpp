#pragma once
// The JSON body reader of every route that takes one. In order: the content
// type must be application/json or an application subtype ending in "+json"
// (parameters allowed), else 415 before a byte of the body is read; the body
// may hold at most 2,097,152 bytes (413); a body that does not arrive whole
// is 400; text that is not one well-formed JSON value is 400; a value of the
// wrong shape (missing member, wrong type, member given twice) is 422. Every
// rejection is plain text, never a coded error.

#include <cstddef>
#include <expected>
#include <string_view>

#include "duskline/api/route_table.hpp"
#include "runtime/json/codec.hpp"

namespace duskline::api {

inline constexpr std::size_t kMaxJsonBody = 2 * 1024 * 1024;

bool is_json_content_type(std::optional<std::string_view> content_type);

// Parse and shape failures of a complete body.
ApiResponse json_syntax_rejection(const runtime::json::Error& error);
ApiResponse json_shape_rejection(const runtime::json::Error& error);
ApiResponse content_type_rejection();
ApiResponse body_rejection(const BodyError& error);

// Reads the request's body as the record T.
template <runtime::json::JsonRecord T>
boost::asio::awaitable<std::expected<T, ApiResponse>> read_json_body(const RouteCall& call) {
  if (!is_json_content_type(call.request.header("content-type"))) co_return std::unexpected(content_type_rejection());
  auto body = co_await call.body.read(kMaxJsonBody);
  if (!body) co_return std::unexpected(body_rejection(body.error()));
  auto tree = runtime::json::parse(*body);
  if (!tree) co_return std::unexpected(json_syntax_rejection(tree.error()));
  T out{};
  runtime::json::Reader reader(*body);
  if (auto read = runtime::json::Codec<T>::read(reader, *tree, out); !read)
    co_return std::unexpected(json_shape_rejection(read.error()));
  co_return out;
}

}  // namespace duskline::api
