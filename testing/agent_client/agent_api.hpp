#pragma once
// AgentApi: one call per route of the agent's /v1 API, over ApiClient, for
// the developers' command line and the end-to-end tests. Product ids and
// other caller text that lands in a path are percent-encoded, so what a
// caller passes can never change which route is asked; JSON bodies are
// built here, with their Content-Type.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/agent_client/agent_client.hpp"
#include "testing/agent_client/socket_follower.hpp"

namespace agent_client {

// The port of a loopback base URL "http://127.0.0.1:PORT" (a trailing "/"
// allowed), or nothing for anything else: the agent only listens there.
std::optional<std::uint16_t> loopback_port(std::string_view url);
// `text` with every byte outside the unreserved set as %XX.
std::string encode_segment(std::string_view text);

enum class ModuleChange { Add, Remove, Replace };

class AgentApi {
 public:
  AgentApi(std::uint16_t port, std::string token) : client_(port, std::move(token)) {}

  Response health() const;
  Response auth(const std::string& registry_token) const;
  Response products() const;
  Response product(const std::string& id) const;
  Response install(const std::string& id, const std::string& root, const std::vector<std::string>& modules) const;
  Response modules(ModuleChange change, const std::string& id, const std::vector<std::string>& modules) const;
  Response patch(const std::string& id, bool repair = false) const;
  Response pause(const std::string& id) const;
  Response background(bool pause, const std::string& id) const;
  Response state(const std::string& id) const;
  Response check(const std::string& id) const;
  Response launch(const std::string& id, const std::vector<std::string>& extra_args) const;
  // GET without values; PATCH {"values":{...}} with them.
  Response settings(const std::string& id, const std::vector<std::pair<std::string, std::string>>& values = {}) const;
  Response clear_cache(const std::string& id) const;
  // Any request; a body is sent as application/json.
  Response request(const std::string& method, const std::string& target, const std::string& body = {}) const;
  // The product's state socket, the run token offered as subprotocol.
  std::unique_ptr<SocketFollower> follow(const std::string& id) const;

  const ApiClient& client() const { return client_; }

 private:
  ApiClient client_;
};

}  // namespace agent_client
