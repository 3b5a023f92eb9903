/*
 * Turns errors into JSON text and HTTP responses. log_api_error reduces a chain of errors to one
 * CodedError whose message is the text of the whole chain, and into_response gives such an error
 * its status, content type and body. The body comes from append_error_object, which leaves an
 * attached context to append_error_context and the writer for its type. These writers append to
 * the caller's string and place the commas by hand, so each has to leave one complete JSON value
 * behind.
 */
#include "duskline/api/error_response.hpp"

#include <array>

#include "duskline/api/json_text.hpp"
#include "duskline/errors/classification.hpp"
#include "duskline/errors/error_context.hpp"
#include "runtime/log.hpp"
#include "runtime/uuid.hpp"

namespace duskline::api {
namespace {

using namespace json_text;

// Indexed by the numeric value of the code, so the order must follow the enum: 0 to 9 give 422, 10
// and 11 give 502. A new code without an entry here would get status 0, because missing array
// elements are filled with zeros.
constexpr std::array<std::uint16_t, errors::kErrorCodeCount> kStatuses = {
    422, 422, 422, 422, 422, 422, 422, 422, 422, 422,  // the client's request cannot be done
    502, 502,                                          // the registry or a download failed
    500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500};

void append_file_context(std::string& out, const errors::PatchTargetFileContext& c) {
  out += "{\"kind\":\"patch_target_file\",";
  append_key(out, "path");
  append_string(out, c.path);
  out += ',';
  append_key(out, "directory");
  append_string(out, c.directory);
  // The key is left out altogether when no process is known, so clients must not expect an empty
  // list.
  if (!c.locking_processes.empty()) {
    out += ",\"locking_processes\":[";
    for (std::size_t i = 0; i < c.locking_processes.size(); ++i) {
      const auto& p = c.locking_processes[i];
      if (i) out += ',';
      out += '{';
      // pid is always written, so app_name can put its comma after itself and service_name before
      // itself. With neither, the object holds only the pid and no stray comma.
      if (p.app_name) {
        append_key(out, "app_name");
        append_string(out, *p.app_name);
        out += ',';
      }
      append_key(out, "pid");
      append_uint(out, p.pid);
      if (p.service_name) {
        out += ',';
        append_key(out, "service_name");
        append_string(out, *p.service_name);
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

// Unlike locking_processes, the conflicts list is written even when it is empty.
void append_conflict_context(std::string& out, const errors::PathConflictContext& c) {
  out += "{\"kind\":\"path_conflict\",\"conflicts\":[";
  for (std::size_t i = 0; i < c.conflicts.size(); ++i) {
    const auto& entry = c.conflicts[i];
    if (i) out += ',';
    out += '{';
    append_key(out, "path");
    append_string(out, entry.path);
    out += ",\"module_ids\":[";
    for (std::size_t j = 0; j < entry.module_ids.size(); ++j) {
      if (j) out += ',';
      append_string(out, runtime::Uuid{entry.module_ids[j]}.to_string());
    }
    out += "]}";
  }
  out += "]}";
}

}  // namespace

// There is no range check: the code must be one of the enumerators.
std::uint16_t http_status_for(errors::ErrorCode code) { return kStatuses[static_cast<std::size_t>(code)]; }

// Whatever is not a file context is taken for a path conflict, so a third kind in the variant
// would make std::get throw until it has a branch here.
void append_error_context(std::string& out, const errors::ErrorContext& context) {
  if (const auto* file = std::get_if<errors::PatchTargetFileContext>(&context))
    append_file_context(out, *file);
  else
    append_conflict_context(out, std::get<errors::PathConflictContext>(context));
}

// The caller names the key of the message, which into_response sets to "detail". An error without
// context gets no context key, rather than a null.
void append_error_object(std::string& out, const errors::CodedError& error, std::string_view message_key) {
  out += "{\"code\":";
  append_string(out, errors::error_code_json_name(error.code));
  out += ',';
  append_key(out, message_key);
  append_string(out, error.message);
  if (error.context) {
    out += ",\"context\":";
    append_error_context(out, *error.context);
  }
  out += '}';
}

ApiResponse into_response(errors::CodedError error) {
  ApiResponse response;
  response.status = http_status_for(error.code);
  response.headers.emplace_back("Content-Type", "application/json");
  append_error_object(response.body, error, "detail");
  return response;
}

// Looks for a code already given further down the chain and returns it with its context, without a
// log entry. Otherwise the chain is classified as a whole and logged. In both cases the message is
// the full text, so the sentences added on the way up are kept.
errors::CodedError log_api_error(errors::AgentError error) {
  const std::string detail = error.alternate();
  // A CodedError keeps its code when only context sentences lie above it.
  for (std::size_t i = 0; i < error.size(); ++i) {
    const auto& link = error.link(i);
    if (const auto* coded = std::get_if<errors::CodedError>(&link))
      return errors::CodedError{coded->code, detail, coded->context};
    // Any other kind of link ends the search: message, message, coded keeps the code, while
    // message, other, coded is classified anew.
    if (!std::holds_alternative<errors::MessageLink>(link)) break;
  }
  errors::CodedError out{errors::error_code_for(error), detail, errors::error_context_for(error)};
  runtime::log::error(kLogTarget, "duskline API error",
                      {runtime::log::field("error_code", errors::error_code_name(out.code)),
                       runtime::log::field("error_detail", out.message)});
  return out;
}

}  // namespace duskline::api
