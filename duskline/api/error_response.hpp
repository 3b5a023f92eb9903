#pragma once
// Coded errors as the API answers them. Each ErrorCode has its HTTP status
// (422 for the client's own mistakes, 502 when the registry or a download
// failed, 500 for the rest); an error answer is the compact object
// {"code","detail","context"?}, the context left out when there is none.
// Inside the product state the same error is {"code","message","context"?}.

#include <cstdint>
#include <string>
#include <string_view>

#include "duskline/api/router.hpp"
#include "duskline/errors/agent_error.hpp"

namespace duskline::api {

std::uint16_t http_status_for(errors::ErrorCode code);

// Appends the context object ("kind" first).
void append_error_context(std::string& out, const errors::ErrorContext& context);
// Appends {"code":..,"<message_key>":..,"context":..?}.
void append_error_object(std::string& out, const errors::CodedError& error, std::string_view message_key);

// The error answer: its status, content type "application/json".
ApiResponse into_response(errors::CodedError error);

// Any error as the coded error a client is shown: the detail is every text
// of the chain joined by ": ", outermost first. A CodedError anywhere under
// context sentences keeps its code and context and is not logged; any other
// error gets its code from the classification and its context from the
// context search, and is logged once ("duskline API error", ERROR, target
// duskline::api, fields error_code and error_detail).
errors::CodedError log_api_error(errors::AgentError error);

inline constexpr std::string_view kLogTarget = "duskline::api";

}  // namespace duskline::api
