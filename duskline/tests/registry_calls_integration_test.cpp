// The four registry calls with the real client against the registry double.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "duskline/registry_client/registry_calls.hpp"
#include "duskline/registry_client/token_gate.hpp"
#include "runtime/log.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using namespace duskline::registry_client;
using nlohmann::json;

constexpr std::string_view kProductId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kModuleA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kModuleB = "bbbbbbbb-0000-4000-8000-000000000002";

// The summary, detail, state and resolve helpers share kProductId and kModuleA, so the answers of
// one catalogue agree with the id that the tests ask for.
json summary() {
  return {{"id", kProductId}, {"slug", "game"}, {"name", "Game"}, {"description", "D"}, {"sort_order", 1}, {"product_profile", "Live"}};
}
json detail() {
  return {{"product", {{"id", kProductId}, {"slug", "game"}, {"name", "Game"}, {"description", "D"}, {"product_profile", "Live"}}},
          {"modules", json::array({{{"module_id", kModuleA}, {"module_slug", "base"}, {"name", "Base"}, {"description", "B"}}})}};
}
// The manifest id is a parameter so that a test can queue two states that differ in nothing else
// and tell by the id which one it got back.
json state(std::string_view manifest) {
  return {{"product_id", kProductId}, {"modules", json::array({{{"module_id", kModuleA}, {"module_slug", "base"}, {"active_manifest_id", manifest}}})}};
}
json resolve_answer() {
  return {{"product_id", kProductId}, {"product_slug", "game"}, {"product_profile", "Live"},
          {"modules", json::array({{{"module_id", kModuleA}, {"module_slug", "base"}, {"manifest_id", "M1"}}})},
          {"endpoint_groups", json::array()}};
}
// Builds the whole script for the double. Keys of routes are request paths, and an entry may set
// just a status, a body or an etag for that path. The defaults are empty objects rather than null
// because update() below throws when it is handed a null value.
json catalogue(json routes = json::object(), json product_extra = json::object()) {
  json product = {{"id", kProductId}, {"summary", summary()}, {"detail", detail()}, {"manifest_state", state("M1")},
                  {"etag", "W/\"x\""}, {"resolve", resolve_answer()}};
  // A shallow update: a key in product_extra replaces the entire value of the same key above.
  // Passing manifest_state as an array therefore drops state("M1") instead of merging with it.
  product.update(product_extra);
  return {{"products", json::array({product})}, {"rejected_tokens", json::array({"bad"})}, {"routes", routes}};
}

// Runs a real client against its own double, so recorded requests and a remembered token rejection
// don't leak from one case into the next. Member order matters: registry is built from dir.path(),
// and destruction runs in reverse, so the fixture lets go of its client before the double ends and
// the double ends before its directory.
struct CallsFixture {
  explicit CallsFixture(std::string suffix = "", json cat = catalogue()) {
    registry.catalogue(cat.dump());
    // The client is made here and not in a member initialiser because its address joins the
    // running double's base URL with the suffix under test. value() throws if create fails, which
    // ends the test at once. The delays of 5 and 10 ms keep the cases with a retried status quick.
    client = RegistryClient::create(registry.base_url() + suffix, slot, {}, RetryPolicy{std::chrono::milliseconds(5), std::chrono::milliseconds(10), 3}).value();
    slot->write("tok");
  }
  json requests() const { return json::parse(registry.requests()); }
  runtime::Uuid id() const { return *runtime::Uuid::parse(kProductId); }
  // Takes the token from the slot through current_registry_token, unlike the tests that pass "tok"
  // straight to a call. A token written to the slot after construction is thus the one sent, and a
  // failure to get a token is returned before any request is made.
  RegistryResult<ProductDetail> product() {
    auto token = current_registry_token(*client);
    if (!token) return std::unexpected(std::move(token.error()));
    return get_product(*client, product_url(*client, id()), token->token, id(), {});
  }

  testing_support::TempDir dir;
  registry_double::RegistryDouble registry{dir.path()};
  std::shared_ptr<duskline::registry_client::RegistryTokenSlot> slot = std::make_shared<duskline::registry_client::RegistryTokenSlot>();
  std::shared_ptr<RegistryClient> client;
};

std::string product_path() { return "/v1/products/" + std::string(kProductId); }

TEST(RegistryCalls, ProductDetailUrlTokenAndReports) {
  // The base URL ends in no, one or two slashes, and all three must give the same request path,
  // with no doubled slash before "v1".
  for (std::string suffix : {"", "/", "//"}) {
    CallsFixture f(suffix);
    // A new capture for each suffix, so the single log record expected below belongs to this pass
    // alone.
    runtime::log::CaptureScope capture;
    // An upper-case id is sent in lower case.
    const auto upper = *runtime::Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D");
    auto r = get_product(*f.client, product_url(*f.client, upper), "tok", upper, {});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->modules.at(0).module_slug, "base");
    const auto seen = f.requests();
    // One entry proves that a plain 200 is neither repeated nor preceded by another request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], product_path()) << suffix;
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok");
    const auto got = capture.sink().find("registry response headers received");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "duskline::registry_client");
    EXPECT_TRUE(got[0].in_span("registry_request"));
    EXPECT_EQ(got[0].field_value("registry_endpoint"), "get_product");
    EXPECT_EQ(got[0].field_value("http_status"), "200");
  }
}

TEST(RegistryCalls, ResolveBodyIsSentInCallerOrder) {
  CallsFixture f;
  const auto a = *runtime::Uuid::parse(kModuleA);
  const auto b = *runtime::Uuid::parse(kModuleB);
  // The ids go in as b, a, a: neither sorted nor unique, so sorting or removing duplicates on the
  // way out would change the body checked below.
  auto r = resolve_product(*f.client, resolve_url(*f.client, f.id()), "tok", f.id(), {b, a, a}, "windows", "x86_64", {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->modules.at(0).manifest_id, "M1");
  const auto seen = f.requests();
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], product_path() + "/resolve");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  // The body is compared as text and not as parsed JSON, which also fixes the key order
  // (selected_module_ids, os, arch) and the absence of white space.
  EXPECT_EQ(seen[0]["body"], std::string(R"({"selected_module_ids":[")") + std::string(kModuleB) + R"(",")" + std::string(kModuleA) + R"(",")" +
                                 std::string(kModuleA) + R"("],"os":"windows","arch":"x86_64"})");
}

TEST(RegistryCalls, ErrorStatusesFailWithTheirContexts) {
  struct Row {
    std::string token;
    json routes;
    int status;
    std::string cause;
  };
  // The closing parenthesis belongs to the error text, which ends in "for url (<base><path>)". The
  // base URL is known only once a fixture is running, so the full text is put together inside the
  // loop.
  const std::string url_tail = product_path() + ")";
  // The 401 row needs no route: "bad" is listed under rejected_tokens in the catalogue. The 500
  // row carries a body that isn't JSON, so any attempt to decode it would add a cause to the chain
  // and show up in the checks.
  const std::vector<Row> rows = {
      {"tok", {{product_path(), {{"status", 404}}}}, 404, "HTTP status client error (404 Not Found) for url ("},
      {"bad", json::object(), 401, "HTTP status client error (401 Unauthorized) for url ("},
      {"tok", {{product_path(), {{"status", 500}, {"body", "not json"}}}}, 500, "HTTP status server error (500 Internal Server Error) for url ("},
  };
  for (const auto& row : rows) {
    CallsFixture f("", catalogue(row.routes));
    // Replaces the "tok" that the fixture stored; product() reads the slot afterwards and so sends
    // this row's token.
    f.slot->write(row.token);
    runtime::log::CaptureScope capture;
    auto r = f.product();
    ASSERT_FALSE(r.has_value());
    const auto chain = r.error().chain();
    ASSERT_EQ(chain.size(), 2u);  // no decoding cause: the body was not read
    EXPECT_EQ(chain[0], "registry get product failed");
    // chain() runs from the outermost context inwards: index 0 names the call that failed, index 1
    // the HTTP status and URL.
    EXPECT_EQ(chain[1], row.cause + f.registry.base_url() + url_tail);
    EXPECT_EQ(r.error().code(), "registry_unavailable");
    const auto warned = capture.sink().find("registry request returned error status");
    // One warning per call, not per attempt. The client retries a 500, so that row makes several
    // requests and still logs this once.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, runtime::log::Level::Warn);
    EXPECT_EQ(warned[0].field_value("http_status"), std::to_string(row.status));
    EXPECT_FALSE(capture.sink().contains("registry response body failed"));
  }
}

TEST(RegistryCalls, UnreadableBodiesFailWithTheParsingContext) {
  struct Row {
    int status;
    std::string body;
    std::string reader;
  };
  // A 304 isn't treated as an error status here: its empty body goes to the reader and fails just
  // like an empty 200. In the last row the text {"product": is 11 characters long, hence column
  // 11.
  const std::vector<Row> rows = {
      {304, "", "EOF while parsing a value at line 1 column 0"},
      {200, "", "EOF while parsing a value at line 1 column 0"},
      {200, "{\"product\":", "EOF while parsing an object at line 1 column 11"},
  };
  for (const auto& row : rows) {
    CallsFixture f("", catalogue({{product_path(), {{"status", row.status}, {"body", row.body}}}}));
    runtime::log::CaptureScope capture;
    auto r = f.product();
    ASSERT_FALSE(r.has_value());
    // Three levels: the call's own context, the decoding step, then the reader's message with its
    // position.
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"parsing registry product detail", "error decoding response body", row.reader}));
    const auto warned = capture.sink().find("registry response body failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_value("error_kind"), "decode");
  }
}

TEST(RegistryCalls, NoListenerIsAConnectFailure) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system to pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Reads back the port that bind chose. len has to hold the buffer size beforehand, since
  // getsockname uses it as both input and output.
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);  // nothing listens there now
  auto slot = std::make_shared<duskline::registry_client::RegistryTokenSlot>();
  // Built without the fixture because no double may answer. Connect failures are retried too, so
  // the 1 and 2 ms delays keep the test short.
  auto client = RegistryClient::create("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), slot, {},
                                       RetryPolicy{std::chrono::milliseconds(1), std::chrono::milliseconds(2), 3}).value();
  runtime::log::CaptureScope capture;
  const auto id = *runtime::Uuid::parse(kProductId);
  auto r = get_product(*client, product_url(*client, id), "tok", id, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().at(0), "calling registry get product");
  EXPECT_EQ(r.error().chain().at(1), "error sending request");
  const auto warned = capture.sink().find("registry request failed before response");
  // The attempts of one call end in a single warning, whose error_kind tells a refused connection
  // from a body that couldn't be decoded.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_value("error_kind"), "connect");
}

TEST(RegistryCalls, ManifestStateRevalidation) {
  // The states are listed as M1, then M2. Getting M1 from the second call below shows that the
  // held copy was used.
  CallsFixture f("", catalogue(json::object(), {{"manifest_state", json::array({state("M1"), state("M2")})}}));
  const std::string url = manifest_state_url(*f.client, f.id());
  // The null pointer means that nothing is held, so no If-None-Match header goes out.
  auto first = revalidate_manifest_state(*f.client, url, "tok", f.id(), nullptr, {});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->etag, "W/\"x\"");
  // The tag goes verbatim; the double answers 304 and the held copy comes back.
  auto second = revalidate_manifest_state(*f.client, url, "tok", f.id(), &*first, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->state.modules.at(0).active_manifest_id, "M1");
  auto seen = f.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]["headers"].contains("if-none-match"));
  EXPECT_EQ(seen[1]["headers"]["if-none-match"], "W/\"x\"");

  // A 304 without a held copy: a warning and exactly one more, unconditional, request.
  runtime::log::CaptureScope capture;
  // The lower-level call reports a 304 as a successful NotModified value. Turning that into the
  // held copy, or into a second request, is left to revalidate_manifest_state.
  auto fetched = get_product_manifest_state(*f.client, url, "tok", f.id(), std::string("W/\"x\""), {});
  ASSERT_TRUE(fetched.has_value());
  EXPECT_TRUE(std::holds_alternative<NotModified>(*fetched));
  // The fixed route answers 304 even to a request without a condition, which forces the case where
  // there is nothing to fall back on.
  f.registry.catalogue(catalogue({{product_path() + "/manifest-state", {{"status", 304}}}}).dump());
  auto fresh = revalidate_manifest_state(*f.client, url, "tok", f.id(), nullptr, {});
  EXPECT_FALSE(fresh.has_value());  // the double answers 304 again: nothing to use
  EXPECT_TRUE(capture.sink().contains("registry returned 304 for manifest-state without a local cache entry; retrying unconditional request"));
  seen = f.requests();
  // Loading the new catalogue restarted the record, so the three earlier requests aren't counted.
  // The two here are the first try and its one repeat; a second 304 ends the call instead of
  // looping.
  ASSERT_EQ(seen.size(), 2u) << seen.dump();
  for (const auto& request : seen) EXPECT_FALSE(request["headers"].contains("if-none-match"));
}

TEST(RegistryCalls, ManifestStateTagsAndStatus) {
  const std::string path = product_path() + "/manifest-state";
  {
    // The bytes c3 a9 are valid UTF-8, which dump() requires since it throws on broken sequences,
    // yet they lie outside visible ASCII. The state itself still reads normally; only the tag is
    // dropped.
    CallsFixture f("", catalogue({{path, {{"etag", "\"caf\xc3\xa9\""}}}}));
    auto r = revalidate_manifest_state(*f.client, manifest_state_url(*f.client, f.id()), "tok", f.id(), nullptr, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->etag.has_value());  // not visible ASCII: no tag
  }
  CallsFixture f("", catalogue({{path, {{"status", 500}}}}));
  auto r = revalidate_manifest_state(*f.client, manifest_state_url(*f.client, f.id()), "tok", f.id(), nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().at(0), "registry get product manifest state failed");
}

TEST(RegistryCalls, ProductList) {
  {
    CallsFixture f;
    auto r = list_products(*f.client, products_url(*f.client), "tok", {});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).slug, "game");
  }
  // The list must be a bare array, so an object around it is refused. The reader names the
  // position after the whole object: {"products":[]} has 15 characters, hence column 15.
  CallsFixture f("", catalogue({{"/v1/products", {{"body", "{\"products\":[]}"}}}}));
  auto r = list_products(*f.client, products_url(*f.client), "tok", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().at(0), "parsing registry product list");
  EXPECT_EQ(r.error().chain().at(2), "invalid type: map, expected a sequence at line 1 column 15");
}

}  // namespace
