// Configuration, error records, token mask, request checks and the
// cross-origin layer: the agent's plain records and rules.
#include <gtest/gtest.h>

#include <map>

#include "duskline/config/sidecar_config.hpp"
#include "duskline/errors/coded_error.hpp"
#include "duskline/main/run.hpp"
#include "duskline/server/cors.hpp"
#include "duskline/server/request_checks.hpp"

namespace {

using namespace duskline;

// Stands in for the process environment, so tests neither read nor change the real one. The
// returned function owns the map. A variable that is absent gives no value, which differs from one
// set to an empty string; both occur in the tests.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(DusklineConfig, DefaultsAndFolders) {
  const auto c = config::SidecarConfig::defaults(env_of({{"ProgramData", "/d/Data"}}));
  EXPECT_EQ(c.os, "windows");
  EXPECT_EQ(c.arch, "x86_64");
  EXPECT_TRUE(c.registry_base_url.starts_with("https://"));
  EXPECT_FALSE(c.registry_base_url.ends_with("/"));
  EXPECT_EQ(c.data_root, "/d/Data/ProjectOrvalinde");
  // The trailing slash is dropped from an override, so paths can be appended without doubling it.
  EXPECT_EQ(config::SidecarConfig::defaults(env_of({{"DUSKLINE_REGISTRY_URL", "http://127.0.0.1:9/"}})).registry_base_url,
            "http://127.0.0.1:9");
  // An empty override counts as unset and leaves the default address in place.
  EXPECT_EQ(config::SidecarConfig::defaults(env_of({{"DUSKLINE_REGISTRY_URL", ""}})).registry_base_url, c.registry_base_url);
  EXPECT_EQ(config::SidecarConfig::defaults(env_of({{"ProgramData", "/d/Data/"}})).data_root, "/d/Data/ProjectOrvalinde");
  // Unset or relative values fall through to the next known folder.
  EXPECT_EQ(config::SidecarConfig::defaults(env_of({{"ProgramData", ""}, {"HOME", "/h"}})).data_root,
            "/h/.local/share/ProjectOrvalinde");
  EXPECT_EQ(config::SidecarConfig::metadata_dir("/r"), "/r/Metadata");
  EXPECT_EQ(config::SidecarConfig::work_dir("/r"), "/r/Work");
  EXPECT_EQ(config::SidecarConfig::runtime_dependencies_root("/r"), "/r/Work/RuntimeDependencies");
  EXPECT_EQ(config::SidecarConfig::runtime_dependencies_dir("/r", "vc").value(), "/r/Work/RuntimeDependencies/vc");
  // A dependency id becomes a folder name, so ".." is refused; joined as it stands it would lead
  // out of the dependencies root to Work.
  EXPECT_FALSE(config::SidecarConfig::runtime_dependencies_dir("/r", "..").has_value());
}

TEST(DusklineErrors, DisplayAndDiagnosticForms) {
  // The sixteen bytes print as a lower-case UUID in groups of 4, 2, 2, 2 and 6 bytes: 12 34 56 78
  // becomes 12345678, and the last six end in 0506ff.
  errors::CodedError e{errors::ErrorCode::PathConflict, "two modules claim a path",
                       errors::ErrorContext{errors::PathConflictContext{{errors::PathConflictEntry{
                           "Game/a.pak", {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 1, 2, 3, 4, 5, 6, 0xff}}}}}}};
  // The display form is the message alone; code and context appear just in the diagnostic form.
  EXPECT_EQ(e.display(), "two modules claim a path");
  EXPECT_EQ(errors::debug_string(e),
            "CodedError { code: PathConflict, message: \"two modules claim a path\", context: "
            "Some(PathConflict(PathConflictContext { conflicts: [PathConflictEntry { path: \"Game/a.pak\", "
            "module_ids: [12345678-9abc-def0-0001-0203040506ff] }] })) }");
  // Strings are escaped in the diagnostic form, so the path C:\g\a prints with doubled
  // backslashes, which the literal below has to double once more.
  errors::CodedError f{errors::ErrorCode::FileLocked, "locked",
                       errors::ErrorContext{errors::PatchTargetFileContext{"C:\\g\\a", "C:\\g", {}}}};
  EXPECT_EQ(errors::debug_string(f),
            "CodedError { code: FileLocked, message: \"locked\", context: Some(PatchTargetFile(PatchTargetFileContext "
            "{ path: \"C:\\\\g\\\\a\", directory: \"C:\\\\g\", locking_processes: [] })) }");
  EXPECT_EQ(errors::debug_string(errors::PatchLockingProcessContext{std::nullopt, 7, "svc"}),
            "PatchLockingProcessContext { app_name: None, pid: 7, service_name: Some(\"svc\") }");
  EXPECT_EQ(errors::debug_string(errors::CodedError{errors::ErrorCode::AuthRequired, "x", std::nullopt}),
            "CodedError { code: AuthRequired, message: \"x\", context: None }");
  EXPECT_EQ(errors::error_code_name(errors::ErrorCode::InternalError), "InternalError");
  // Pins the numeric value as well as the name, so a change to the enum that shifts this code is
  // noticed.
  EXPECT_EQ(static_cast<int>(errors::ErrorCode::InternalError), 28);
}

TEST(DusklineRequestChecks, HostAndTokenRules) {
  struct Case {
    std::optional<std::string_view> host, auth;
    bool ws;
    std::optional<std::string_view> protocol;
    // The check returns no value when a request passes, which the loop maps to 0 so that one
    // column serves both outcomes.
    unsigned status;  // 0: passes
  };
  // Host rows need the exact name and port, ignoring letter case, and fail with 421. Token rows
  // fail with 401: the scheme ignores case and spaces around the token are dropped, but "to" does
  // not match "tok". A WebSocket request gives its token as one item of the protocol list, and a
  // correct Authorization header does not stand in for it.
  const Case cases[] = {
      {"127.0.0.1:8080", "Bearer tok", false, {}, 0},
      {"localhost:8080", "bearer tok", false, {}, 0},
      {"LOCALHOST:8080", "Bearer  tok ", false, {}, 0},
      {"127.0.0.1:8081", "Bearer tok", false, {}, 421},
      {"evil.example:8080", "Bearer tok", false, {}, 421},
      {"127.0.0.1", "Bearer tok", false, {}, 421},
      {std::nullopt, "Bearer tok", false, {}, 421},
      {"127.0.0.1:8080", std::nullopt, false, {}, 401},
      {"127.0.0.1:8080", "Bearer to", false, {}, 401},
      {"127.0.0.1:8080", "Basic tok", false, {}, 401},
      {"127.0.0.1:8080", "tok", false, {}, 401},
      {"127.0.0.1:8080", std::nullopt, true, "json, tok", 0},
      {"127.0.0.1:8080", "Bearer tok", true, std::nullopt, 401},
      {"127.0.0.1:8080", std::nullopt, true, "tokx", 401},
  };
  for (const auto& c : cases) {
    auto r = server::check_request({c.host, c.auth, c.ws, c.protocol}, "tok", 8080);
    EXPECT_EQ(r ? r->status : 0u, c.status) << c.host.value_or("-") << " " << c.auth.value_or("-");
  }
  // Host and port are right here, so the refusal can come from the token alone.
  auto r = server::check_request({"127.0.0.1:1", {}, false, {}}, "", 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401u);  // an empty token opens nothing
  EXPECT_EQ(r->body, R"({"code":"auth_required","detail":"missing or invalid token"})");
  // The last field is the number of Host headers. Host and token would pass on their own, so the
  // 400 is due to the count of 2.
  auto twice = server::check_request({"127.0.0.1:8080", "Bearer tok", false, {}, 2}, "tok", 8080);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 400u);
  EXPECT_EQ(twice->body, R"({"code":"invalid_request","detail":"more than one Host header"})");
}

TEST(DusklineCors, AllowListOnly) {
  const server::CorsSettings settings{{"orvalinde://localhost"}};
  // Gives the first header whose name matches exactly, including letter case, so the tests also
  // fix the spelling of the names.
  auto find = [](const server::HeaderList& h, std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : h)
      if (n == name) return v;
    return std::nullopt;
  };
  // An OPTIONS request that names the method it wants to use, which is what marks it as a
  // preflight.
  const server::CorsRequest preflight{"OPTIONS", "orvalinde://localhost", "PUT", "content-type"};
  auto h = server::cors_headers(settings, preflight);
  EXPECT_TRUE(server::is_preflight(preflight));
  EXPECT_EQ(find(h, "Access-Control-Allow-Origin"), "orvalinde://localhost");
  EXPECT_EQ(find(h, "Access-Control-Allow-Credentials"), "true");
  // The answer grants the requested method and header and no longer list.
  EXPECT_EQ(find(h, "Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(find(h, "Access-Control-Allow-Headers"), "content-type");
  EXPECT_FALSE(find(h, "Access-Control-Max-Age"));
  EXPECT_FALSE(find(h, "Access-Control-Allow-Private-Network"));
  // The answer depends on the request's origin, so caches need Vary to keep answers for different
  // origins apart.
  EXPECT_TRUE(find(h, "Vary"));
  // An unlisted origin gets no error, just no permission headers; the browser then withholds the
  // response from the page.
  auto other = server::cors_headers(settings, {"OPTIONS", "http://evil.example", "PUT", "content-type"});
  EXPECT_FALSE(find(other, "Access-Control-Allow-Origin"));
  EXPECT_FALSE(find(other, "Access-Control-Allow-Methods"));
  // Not a preflight, so the origin is allowed but no methods are listed.
  auto simple = server::cors_headers(settings, {"GET", "orvalinde://localhost", std::nullopt, std::nullopt});
  EXPECT_EQ(find(simple, "Access-Control-Allow-Origin"), "orvalinde://localhost");
  EXPECT_FALSE(find(simple, "Access-Control-Allow-Methods"));
}

TEST(DusklineMain, WorkerCountAndErrorForms) {
  EXPECT_EQ(main::worker_count(env_of({{main::kWorkerCountVariable, "2"}})).value(), 2u);
  // Unset means the program picks a count itself, which depends on the machine, so just the lower
  // bound can be checked.
  EXPECT_GE(main::worker_count(env_of({})).value(), 1u);
  // Each must be refused rather than replaced by a default. An empty value is an error here,
  // unlike the registry address, and "2x" shows that the whole text has to be a number.
  for (const char* bad : {"0", "", "x", "-1", "2x"}) {
    auto n = main::worker_count(env_of({{main::kWorkerCountVariable, bad}}));
    ASSERT_FALSE(n.has_value()) << bad;
    EXPECT_NE(n.error().message().find(main::kWorkerCountVariable), std::string::npos);
  }
  // Each with_context wraps what came before, so the context added last is the outermost and is
  // printed first.
  auto e = runtime::Error("io", "Not a directory (os error 20)").with_context("creating /d/Work").with_context("initializing app state");
  EXPECT_EQ(main::chain_line(e), "initializing app state: creating /d/Work: Not a directory (os error 20)");
  // Causes are numbered from 0 when there are several; a single cause is printed without a number,
  // and with none the "Caused by" part is left out, as the two checks below show.
  EXPECT_EQ(main::error_report(e),
            "Error: initializing app state\n\nCaused by:\n    0: creating /d/Work\n    1: Not a directory (os error 20)\n");
  EXPECT_EQ(main::error_report(runtime::Error("x", "only")), "Error: only\n");
  EXPECT_EQ(main::error_report(runtime::Error("x", "root").with_context("outer")), "Error: outer\n\nCaused by:\n    root\n");
}

}  // namespace
