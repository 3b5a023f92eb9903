// The API frame without a listener: route table, JSON body reader, request
// log and coded error answers, over stub routes and an in-memory body.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "duskline/api/error_response.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/api/request_log.hpp"
#include "duskline/api/route_table.hpp"
#include "runtime/log.hpp"
#include "testing/support/run_awaitable.hpp"

namespace {

namespace api = duskline::api;
namespace errors = duskline::errors;
namespace log = runtime::log;

// A body held in memory; counts reads.
class MemoryBody final : public api::BodySource {
 public:
  // When `fails` is set, a read returns that error whatever the text holds; otherwise the text is
  // served on each call, so a second read would give the same body again.
  explicit MemoryBody(std::string text, std::optional<api::BodyError> fails = std::nullopt)
      : text_(std::move(text)), fails_(std::move(fails)) {}
  // The checks run in this order: a stored error wins over the size check, and a text of exactly
  // `limit` bytes still passes because only a larger one is refused.
  boost::asio::awaitable<std::expected<std::string, api::BodyError>> read(std::size_t limit) override {
    ++reads;
    if (fails_) co_return std::unexpected(*fails_);
    // The flag separates the two kinds of read failure. With true the JSON reader answers 413, and
    // with false, as in the "end of stream" row further down, it answers 400.
    if (text_.size() > limit) co_return std::unexpected(api::BodyError{true, "length limit exceeded"});
    co_return text_;
  }
  // Public so that a test can tell a request refused before its body was touched (0) from one
  // refused after reading (1).
  int reads = 0;

 private:
  std::string text_;
  std::optional<api::BodyError> fails_;
};

api::ApiRequest request(std::string method, std::string target, api::HeaderList headers = {}) {
  return api::ApiRequest{std::move(method), std::move(target), std::move(headers)};
}

// Each stub answers 200 with its name and the product id it was given.
api::Handler stub(std::string name) {
  // The lambda is itself a coroutine, so `name` lives in the closure and not in the coroutine
  // frame. The handler must therefore outlive the call it started, which holds here because the
  // table stays alive until the run has ended.
  return [name](api::RouteCall call) -> boost::asio::awaitable<api::ApiResponse> {
    // The id is printed from its parsed form and not copied from the URL, so an id sent in upper
    // case comes back in lower case. Without an id the body is the bare name, with no trailing
    // space.
    co_return api::ApiResponse{200, {}, name + (call.product_id ? " " + call.product_id->to_string() : ""), {}};
  };
}

// Two patterns carry more than one method or share a prefix on purpose: `/v1/patch/{product_id}`
// exists for PUT and DELETE but not GET, and the three product patterns differ only in their
// number of segments. That lets the cases tell an unknown path (404) from a known path with the
// wrong method (405).
api::RouteTable stub_table() {
  api::RouteTable t;
  t.add("GET", "/v1/health", stub("health"));
  t.add("POST", "/v1/auth", stub("auth"));
  t.add("PUT", "/v1/patch/{product_id}", stub("start"));
  t.add("DELETE", "/v1/patch/{product_id}", stub("cancel"));
  t.add("GET", "/v1/products", stub("list"));
  t.add("GET", "/v1/products/{product_id}", stub("product"));
  t.add("GET", "/v1/products/{product_id}/settings", stub("settings"));
  return t;
}

// Lower case and hyphenated, which is the form ids are printed in, so it can serve both as input
// and as expected output.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(DusklineApiRoutes, MatchingTable) {
  boost::asio::io_context io;
  const auto table = stub_table();
  struct Case {
    const char* method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // The query is dropped before matching, while letter case and a trailing slash count. An empty
  // id segment, as in `/v1/patch/`, does not match the pattern and gives 404 instead of a bad id.
  // The three 400 rows each pass the check before them: 32 characters fail on length; 36
  // characters ending in `g` fail on a character, with the position counted from one; and
  // 8+1+4+1+8+1+13 = 36 valid characters fail only on the group layout.
  const Case cases[] = {
      {"GET", "/v1/health", 200, "health"},
      {"GET", "/v1/health?x=1", 200, "health"},
      {"GET", "/v1/health/", 404, ""},
      {"GET", "/V1/health", 404, ""},
      {"GET", "/v1/nothing", 404, ""},
      {"GET", "", 404, ""},
      {"POST", "/v1/health", 405, ""},
      {"GET", "/v1/auth", 405, ""},
      {"PUT", std::string("/v1/patch/") + kId, 200, std::string("start ") + kId},
      {"DELETE", "/v1/patch/0F8FAD5B-D9CB-469F-A165-70867728950E", 200, std::string("cancel ") + kId},
      {"GET", std::string("/v1/patch/") + kId, 405, ""},
      {"PUT", "/v1/patch/", 404, ""},
      {"GET", std::string("/v1/products/") + kId + "/settings", 200, std::string("settings ") + kId},
      {"GET", "/v1/products/0f8fad5bd9cb469fa16570867728950e", 400,
       "Invalid URL: UUID parsing failed: invalid length: expected 36 characters in the hyphenated form, found 32"},
      {"GET", "/v1/products/0f8fad5b-d9cb-469f-a165-70867728950g", 400,
       "Invalid URL: UUID parsing failed: invalid UUID character: expected a hex digit, found `g` at 36"},
      {"GET", "/v1/products/0f8fad5b-d9cb-469fa165-70867728950e1", 400,
       "Invalid URL: UUID parsing failed: invalid UUID group layout: expected groups of 8, 4, 4, 4 and 12 hex digits"},
      {"POST", "/v1/products/not-a-uuid", 405, ""},  // the method is checked before the id
  };
  for (const auto& c : cases) {
    MemoryBody body("");
    // The request is a temporary that lives to the end of this full expression, so it is still
    // there while the coroutine runs.
    auto r = testing_support::run_awaitable(io, table.dispatch(request(c.method, c.target), body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // Only the bad id explains itself in a text body. The 404 and 405 answers have neither body
    // nor headers, and the stubs set no headers either.
    if (c.status == 400) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].second, "text/plain; charset=utf-8");
    } else {
      EXPECT_TRUE(r.headers.empty()) << c.target;
    }
  }
}

TEST(DusklineApiJsonBody, ContentTypes) {
  // A type passes if it is `application/json` or an `application/` subtype ending in `+json`, in
  // any letter case and with parameters ignored. `application/+json` fails because nothing stands
  // before the suffix, and `text/json` because the main type differs. `nullopt` stands for a
  // request without the header.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/vnd.x+json; charset=utf-8", true},
      {"application/problem+JSON", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/x-json", false},
      {"application", false},
      {"application/js on", false},
  };
  for (const auto& [type, ok] : cases) EXPECT_EQ(api::is_json_content_type(type), ok) << type.value_or("<none>");
}

// The smallest target type for the body reader: one required string. The reader calls
// `json_fields` with its own visitor, and the field order there also decides which array element
// fills which field, so `["tok"]` sets `registry_token`.
struct Login {
  std::string registry_token;
  static constexpr std::string_view json_name = "Login";
  template <class V, class S>
  static void json_fields(V& v, S& self) {
    v.required("registry_token", self.registry_token);
  }
};

TEST(DusklineApiJsonBody, RejectionTable) {
  boost::asio::io_context io;
  const api::HeaderList json{{"Content-Type", "application/json"}};
  struct Case {
    api::HeaderList headers;
    std::string body;
    std::optional<api::BodyError> fails;
    unsigned status;  // 0: read
    std::string prefix;
    int reads;
  };
  // The rows follow the order in which a body can be turned down: content type (415, nothing
  // read), reading (413 or 400), JSON syntax (400), and last the shape of the value (422). A
  // missing brace, text after the closing brace and an empty body are all syntax errors. An
  // unknown field such as `other` is ignored, but a repeated known one is refused. In rows with
  // status 0, `prefix` holds the expected token instead of an error text.
  const Case cases[] = {
      {{}, R"({"registry_token":"a"})", {}, 415, "Expected request with `Content-Type: application/json`", 0},
      {{{"content-type", "text/plain"}}, R"({"registry_token":"a"})", {}, 415, "Expected request", 0},
      {json, std::string(api::kMaxJsonBody + 1, ' '), {}, 413, "Failed to buffer the request body: length limit exceeded", 1},
      {json, "", api::BodyError{false, "end of stream"}, 400, "Failed to buffer the request body: end of stream", 1},
      {json, R"({"registry_token":"a")", {}, 400, "Failed to parse the request body as JSON: ", 1},
      {json, R"({"registry_token":"a"} x)", {}, 400, "Failed to parse the request body as JSON: ", 1},
      {json, "", {}, 400, "Failed to parse the request body as JSON: ", 1},
      {json, "{}", {}, 422, "Failed to deserialize the JSON body into the target type: missing field `registry_token`", 1},
      {json, R"({"registry_token":5})", {}, 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer, expected a string for field `registry_token`", 1},
      {json, R"({"registry_token":"a","registry_token":"b"})", {}, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `registry_token`", 1},
      {json, R"({"registry_token":"tok","other":[1]})", {}, 0, "tok", 1},
      {{{"Content-Type", "application/vnd.x+json; charset=utf-8"}}, R"(["tok"])", {}, 0, "tok", 1},
  };
  for (const auto& c : cases) {
    MemoryBody body(c.body, c.fails);
    const auto req = request("POST", "/v1/auth", c.headers);
    auto r = testing_support::run_awaitable(io, api::read_json_body<Login>(api::RouteCall{req, body, std::nullopt}));
    // The count separates a refusal by header, which must leave the body unread, from the later
    // ones, which read it exactly once.
    EXPECT_EQ(body.reads, c.reads) << c.body.substr(0, 40);
    // An accepted row has no error to inspect, so it ends here; calling `r.error()` on it below
    // would be undefined behaviour.
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().body;
      EXPECT_EQ(r->registry_token, c.prefix);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body.substr(0, 40);
    EXPECT_EQ(r.error().status, c.status) << c.body.substr(0, 40);
    // Only the start is compared, so the syntax rows do not depend on the parser's own wording
    // after "as JSON: ".
    EXPECT_TRUE(r.error().body.starts_with(c.prefix)) << r.error().body;
    ASSERT_EQ(r.error().headers.size(), 1u);
    EXPECT_EQ(r.error().headers[0].second, "text/plain; charset=utf-8");
  }
  // Exactly the limit is accepted.
  std::string at_limit = R"({"registry_token":")" + std::string(api::kMaxJsonBody - 21, 'x') + "\"}";
  // The 21 is the JSON around the value: 19 characters for the opening brace, the quoted key, the
  // colon and the opening quote, plus 2 for the closing quote and brace. Renaming the field
  // changes that number, and this check shows it before the read is tried.
  ASSERT_EQ(at_limit.size(), api::kMaxJsonBody);
  MemoryBody body(at_limit);
  const auto req = request("POST", "/v1/auth", json);
  EXPECT_TRUE(testing_support::run_awaitable(io, api::read_json_body<Login>(api::RouteCall{req, body, std::nullopt})));
}

TEST(DusklineApiRequestLog, ProductLoadsAndStatuses) {
  boost::asio::io_context io;
  struct Case {
    const char* method;
    std::string target;
    unsigned status;
    std::vector<std::string> messages;
    std::string path;  // logged http_path
  };
  const std::string id = kId;
  // Listing products and fetching one product by id count as product loads: they log a start line
  // and then one outcome line. The settings path below a product does not, and neither does
  // `/v1/products/` with its empty id, which logs only the rejection. The health rows log nothing
  // even with 500 or 405, while an unknown path with 404 is logged. The logged path has no query,
  // and an empty target is written as `/`. For `/v1/products/nope` the start line appears although
  // the id is bad, since the load is recognised before the id is parsed.
  const Case cases[] = {
      {"GET", "/v1/health", 500, {}, ""},
      {"POST", "/v1/health", 405, {}, ""},
      {"GET", "/v1/products", 200, {"duskline product load started", "duskline product load completed"}, "/v1/products"},
      {"GET", "/v1/products?page=2", 200, {"duskline product load started", "duskline product load completed"}, "/v1/products"},
      {"GET", "/v1/products/" + id, 502, {"duskline product load started", "duskline HTTP request failed"}, "/v1/products/" + id},
      {"GET", "/v1/products/nope", 400, {"duskline product load started", "duskline HTTP request rejected"}, "/v1/products/nope"},
      {"GET", "/v1/products/", 404, {"duskline HTTP request rejected"}, "/v1/products/"},
      {"GET", "/v1/products/" + id + "/settings", 200, {}, ""},
      {"GET", "/v1/unknown", 404, {"duskline HTTP request rejected"}, "/v1/unknown"},
      {"POST", "/v1/auth", 200, {}, ""},
      {"GET", "", 404, {"duskline HTTP request rejected"}, "/"},
      {"GET", "/v1/displays", 302, {}, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the events of earlier rows out of the exact comparison
    // below.
    log::CaptureScope scope;
    const auto req = request(c.method, c.target);
    const unsigned status = c.status;
    // This stands in for the rest of the request handling and answers with the row's status. The
    // log wrapper must judge by that status and by the request alone, since no route table is
    // involved here.
    auto r = testing_support::run_awaitable(io, api::log_requests(req, [status]() -> boost::asio::awaitable<api::ApiResponse> {
      co_return api::ApiResponse{status, {{"X", "y"}}, "body", {}};
    }));
    EXPECT_EQ(r.status, c.status);  // unchanged
    EXPECT_EQ(r.body, "body");
    const auto events = scope.sink().events();
    std::vector<std::string> messages;
    for (const auto& e : events) messages.push_back(e.message);
    EXPECT_EQ(messages, c.messages) << c.target;
    for (const auto& e : events) {
      EXPECT_EQ(e.target, "duskline::api");
      EXPECT_EQ(e.field_value("http_method"), c.method);
      EXPECT_EQ(e.field_value("http_path"), c.path);
      // The start line is written before there is an answer, so it cannot carry a status or a
      // duration. The other lines must carry both.
      const bool outcome = e.message != "duskline product load started";
      EXPECT_EQ(e.field_value("http_status").has_value(), outcome) << e.message;
      EXPECT_EQ(e.field_value("elapsed_ms").has_value(), outcome) << e.message;
      if (outcome) EXPECT_EQ(e.field_value("http_status"), std::to_string(c.status));
      // A failure is logged as an error and a rejection as a warning; the start and completion
      // lines are both informational. In the rows above, 502 is a failure while 400 and 404 are
      // rejections.
      const auto level = e.message == "duskline HTTP request failed"     ? log::Level::Error
                         : e.message == "duskline HTTP request rejected" ? log::Level::Warn
                                                                         : log::Level::Info;
      EXPECT_EQ(e.level, level) << e.message;
    }
  }
  const auto t = std::chrono::steady_clock::now();
  // An end before the start gives 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(api::elapsed_ms(t, t - std::chrono::seconds(1)), 0u);
  // Part milliseconds are cut off, not rounded: 2500 microseconds give 2.
  EXPECT_EQ(api::elapsed_ms(t, t + std::chrono::microseconds(2500)), 2u);
}

TEST(DusklineApiErrors, CodeTable) {
  struct Row {
    const char* json;
    unsigned status;
    const char* log;
  };
  // The row index is the numeric value of the enumerator, so the rows must keep the order of
  // `ErrorCode`. A row too many does not compile, but one too few leaves a zeroed row with null
  // names at the end, so a new code needs its row at the matching position.
  const Row rows[errors::kErrorCodeCount] = {
      {"auth_required", 422, "AuthRequired"},
      {"invalid_request", 422, "InvalidRequest"},
      {"install_root_forbidden", 422, "InstallRootForbidden"},
      {"install_root_wrong_product", 422, "InstallRootWrongProduct"},
      {"product_not_installed", 422, "ProductNotInstalled"},
      {"module_not_found", 422, "ModuleNotFound"},
      {"no_modules_selected", 422, "NoModulesSelected"},
      {"already_installed", 422, "AlreadyInstalled"},
      {"patcher_busy", 422, "PatcherBusy"},
      {"path_conflict", 422, "PathConflict"},
      {"registry_unavailable", 502, "RegistryUnavailable"},
      {"download_failed", 502, "DownloadFailed"},
      {"permission_denied", 500, "PermissionDenied"},
      {"file_locked", 500, "FileLocked"},
      {"disk_full", 500, "DiskFull"},
      {"io_error", 500, "IoError"},
      {"path_invalid", 500, "PathInvalid"},
      {"database_corrupted", 500, "DatabaseCorrupted"},
      {"database_locked", 500, "DatabaseLocked"},
      {"database_error", 500, "DatabaseError"},
      {"verification_failed", 500, "VerificationFailed"},
      {"decompression_failed", 500, "DecompressionFailed"},
      {"manifest_invalid", 500, "ManifestInvalid"},
      {"repair_failed", 500, "RepairFailed"},
      {"unsupported_version", 500, "UnsupportedVersion"},
      {"cache_full", 500, "CacheFull"},
      {"metadata_corrupted", 500, "MetadataCorrupted"},
      {"cancelled", 500, "Cancelled"},
      {"internal_error", 500, "InternalError"},
  };
  for (std::size_t i = 0; i < errors::kErrorCodeCount; ++i) {
    const auto code = static_cast<errors::ErrorCode>(i);
    EXPECT_EQ(errors::error_code_json_name(code), rows[i].json);
    EXPECT_EQ(errors::error_code_name(code), rows[i].log);
    EXPECT_EQ(api::http_status_for(code), rows[i].status) << rows[i].json;
    // Without a context the body has no `context` key at all, so the exact comparison below also
    // proves that no null is written for it.
    const auto r = api::into_response(errors::CodedError{code, "m", std::nullopt});
    EXPECT_EQ(r.status, rows[i].status);
    EXPECT_EQ(r.body, std::string(R"({"code":")") + rows[i].json + R"(","detail":"m"})");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  }
}

TEST(DusklineApiErrors, BodiesAndContexts) {
  using errors::CodedError;
  using errors::ErrorCode;
  // The three processes cover the optional names: an application name, no name, and a service
  // name. Only the pid is present in each, and an absent name must leave its key out of the JSON.
  errors::PatchTargetFileContext file{"C:\\G\\a.pak", "C:\\G", {{"Game.exe", 7, std::nullopt}, {std::nullopt, 8, std::nullopt},
                                                                {std::nullopt, 9, "Svc"}}};
  // The module id goes in as raw bytes and must come out as hyphenated text.
  errors::PathConflictContext conflict{{{"Paks/x.pak", {runtime::Uuid::parse(kId)->bytes}}}};
  struct Case {
    CodedError error;
    std::string body;
  };
  // The two empty lists behave differently: without locking processes the `locking_processes` key
  // is dropped, while empty `conflicts` stay as `[]`. Quotes, newlines and backslashes are
  // escaped. A byte that is not valid UTF-8, here 0xFF, becomes U+FFFD (EF BF BD), so the answer
  // remains valid JSON.
  const Case cases[] = {
      {CodedError{ErrorCode::PatcherBusy, "patcher is busy", std::nullopt}, R"({"code":"patcher_busy","detail":"patcher is busy"})"},
      {CodedError{ErrorCode::FileLocked, "locked \"x\"\n\\", file},
       R"({"code":"file_locked","detail":"locked \"x\"\n\\","context":{"kind":"patch_target_file","path":"C:\\G\\a.pak","directory":"C:\\G","locking_processes":[{"app_name":"Game.exe","pid":7},{"pid":8},{"pid":9,"service_name":"Svc"}]}})"},
      {CodedError{ErrorCode::FileLocked, "f", errors::PatchTargetFileContext{"/g/a", "/g", {}}},
       R"({"code":"file_locked","detail":"f","context":{"kind":"patch_target_file","path":"/g/a","directory":"/g"}})"},
      {CodedError{ErrorCode::PathConflict, "c", conflict},
       std::string(R"({"code":"path_conflict","detail":"c","context":{"kind":"path_conflict","conflicts":[{"path":"Paks/x.pak","module_ids":[")") +
           kId + R"("]}]}})"},
      {CodedError{ErrorCode::PathConflict, "c", errors::PathConflictContext{}},
       R"({"code":"path_conflict","detail":"c","context":{"kind":"path_conflict","conflicts":[]}})"},
      {CodedError{ErrorCode::IoError, std::string("bad \xff name"), std::nullopt},
       "{\"code\":\"io_error\",\"detail\":\"bad \xef\xbf\xbd name\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::into_response(c.error).body, c.body);
}

TEST(DusklineApiErrors, LogApiError) {
  using errors::AgentError;
  using errors::CodedError;
  using errors::ErrorCode;
  errors::PatchTargetFileContext file{"/g/a.pak", "/g", {}};
  struct Case {
    // A factory instead of a stored error: the rows are const, and every call hands
    // `log_api_error` a fresh error of its own.
    std::function<AgentError()> make;
    ErrorCode code;
    std::string detail;
    bool has_context;
    bool logged;
  };
  // An error that already has a code keeps it and is not logged here, whatever context is wrapped
  // round it. One without a code is classified and logged: ENOSPC becomes `DiskFull`, a plain
  // message `InternalError`. A message about opening a target file also yields a file context, but
  // only if an absolute path follows; blanks or the relative `b.pak` give none. Context sentences
  // are put in front, as in "writing x: ...".
  const Case cases[] = {
      {[] { return AgentError(CodedError{ErrorCode::PatcherBusy, "patcher is busy", std::nullopt}); }, ErrorCode::PatcherBusy,
       "patcher is busy", false, false},
      {[&] { return AgentError(CodedError{ErrorCode::FileLocked, "locked", file}).with_context("starting patch"); },
       ErrorCode::FileLocked, "starting patch: locked", true, false},
      {[] { return AgentError::message("Error opening target file: /g/b.pak").with_context("patching"); },
       ErrorCode::InternalError, "patching: Error opening target file: /g/b.pak", true, true},
      {[] { return AgentError::message("Error opening target file:    "); }, ErrorCode::InternalError,
       "Error opening target file:    ", false, true},
      {[] { return AgentError::message("Error opening target file: b.pak"); }, ErrorCode::InternalError,
       "Error opening target file: b.pak", false, true},
      {[] { return AgentError(runtime::IoError::from_errno(ENOSPC)).with_context("writing x"); }, ErrorCode::DiskFull,
       "writing x: " + runtime::IoError::from_errno(ENOSPC).to_string(), false, true},
      // A context sentence that reads like a file-access failure does not hide the coded error below it.
      {[&] {
         return AgentError(CodedError{ErrorCode::FileLocked, "inner", errors::PatchTargetFileContext{"/in/x", "/in", {}}})
             .wrapped_in(errors::MessageLink{"Error opening target file: /out/y"});
       },
       ErrorCode::FileLocked, "Error opening target file: /out/y: inner", true, false},
  };
  for (const auto& c : cases) {
    log::CaptureScope scope;
    const auto coded = api::log_api_error(c.make());
    EXPECT_EQ(coded.code, c.code) << c.detail;
    EXPECT_EQ(coded.message, c.detail);
    EXPECT_EQ(coded.context.has_value(), c.has_context) << c.detail;
    const auto lines = scope.sink().find("duskline API error");
    // Stops the test on a wrong count, since `lines[0]` is read next.
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.detail;
    if (c.logged) {
      EXPECT_EQ(lines[0].level, log::Level::Error);
      EXPECT_EQ(lines[0].target, "duskline::api");
      // The log carries the code's log name, such as `DiskFull`, and not the `disk_full` spelling
      // used in the JSON body.
      EXPECT_EQ(lines[0].field_value("error_code"), errors::error_code_name(c.code));
      EXPECT_EQ(lines[0].field_value("error_detail"), c.detail);
    }
    // Counts events of every kind, so a line under some other message would be noticed too.
    EXPECT_EQ(scope.sink().events().size(), c.logged ? 1u : 0u);
  }
}

}  // namespace
