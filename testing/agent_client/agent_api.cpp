/*
 * Maps each operation on the agent to an HTTP method, a path and, where needed, a JSON body, then
 * sends it through one shared request function. That function adds the content type and hands over
 * to ApiClient, which supplies host and authorization and returns the answer unjudged: callers
 * check the status themselves. Ids placed in a path pass through product_path, ids in a body go
 * through the JSON writer. The state socket bypasses this path and opens with the client's own
 * port and token.
 */
#include "testing/agent_client/agent_api.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace agent_client {

using nlohmann::json;

std::optional<std::uint16_t> loopback_port(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  if (url.ends_with('/')) url.remove_suffix(1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), port);
  if (ec != std::errc{} || end != url.data() + url.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string encode_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Works on bytes, not characters: "é" in UTF-8 becomes "%C3%A9" and "a/b" becomes "a%2Fb".
    // Unsigned is needed because a negative char would index outside the hex table.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0x0f];
    }
  }
  return out;
}

namespace {

// Encodes the id alone. Prefix and suffix go in verbatim, so they must be literal route text.
std::string product_path(std::string_view prefix, const std::string& id, std::string_view suffix = {}) {
  return std::string(prefix) + encode_segment(id) + std::string(suffix);
}

}  // namespace

Response AgentApi::request(const std::string& method, const std::string& target, const std::string& body) const {
  Headers headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return client_.request(method, target, std::move(headers), body);
}

Response AgentApi::health() const { return request("GET", "/v1/health"); }

Response AgentApi::auth(const std::string& registry_token) const {
  // The JSON writer escapes quotes and backslashes in caller text, but throws on a string that
  // isn't valid UTF-8. The other bodies built here behave the same.
  return request("POST", "/v1/auth", json{{"registry_token", registry_token}}.dump());
}

Response AgentApi::products() const { return request("GET", "/v1/products"); }

Response AgentApi::product(const std::string& id) const { return request("GET", product_path("/v1/products/", id)); }

Response AgentApi::install(const std::string& id, const std::string& root, const std::vector<std::string>& modules) const {
  return request("POST", "/v1/install", json{{"product_id", id}, {"install_root", root}, {"module_ids", modules}}.dump());
}

Response AgentApi::modules(ModuleChange change, const std::string& id, const std::vector<std::string>& modules) const {
  const char* path = change == ModuleChange::Add ? "/v1/modules/add" : change == ModuleChange::Remove ? "/v1/modules/remove" : "/v1/modules/replace";
  return request("POST", path, json{{"product_id", id}, {"module_ids", modules}}.dump());
}

Response AgentApi::patch(const std::string& id, bool repair) const {
  // Without repair the body is empty, so neither a content type nor a content length is sent.
  return request("PUT", product_path("/v1/patch/", id), repair ? json{{"repair", true}}.dump() : std::string{});
}

// Same path as patch; the method alone separates stopping from starting.
Response AgentApi::pause(const std::string& id) const { return request("DELETE", product_path("/v1/patch/", id)); }

Response AgentApi::background(bool pause, const std::string& id) const {
  // The flag reads inverted against the verbs: true sends DELETE, false sends PUT.
  return request(pause ? "DELETE" : "PUT", product_path("/v1/patch/", id, "/background"));
}

Response AgentApi::state(const std::string& id) const { return request("GET", product_path("/v1/patch/", id, "/state")); }

Response AgentApi::check(const std::string& id) const { return request("POST", "/v1/check", json{{"product_id", id}}.dump()); }

Response AgentApi::launch(const std::string& id, const std::vector<std::string>& extra_args) const {
  // An empty argument list still sends a body, {"extra_args":[]}.
  return request("POST", product_path("/v1/launch/", id), json{{"extra_args", extra_args}}.dump());
}

Response AgentApi::settings(const std::string& id, const std::vector<std::pair<std::string, std::string>>& values) const {
  const auto path = product_path("/v1/products/", id, "/settings");
  if (values.empty()) return request("GET", path);
  json object = json::object();
  // Values travel as JSON strings, so "true" isn't sent as a boolean. If a key is repeated, the
  // last value wins.
  for (const auto& [key, value] : values) object[key] = value;
  return request("PATCH", path, json{{"values", object}}.dump());
}

Response AgentApi::clear_cache(const std::string& id) const {
  return request("POST", product_path("/v1/products/", id, "/clear_cache"));
}

std::unique_ptr<SocketFollower> AgentApi::follow(const std::string& id) const {
  return std::make_unique<SocketFollower>(client_.port(), product_path("/v1/patch/", id, "/state/ws"), client_.token());
}

}  // namespace agent_client
