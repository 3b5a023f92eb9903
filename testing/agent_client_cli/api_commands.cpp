/*
 * Turns command-line words into calls on the agent's API. Each subcommand binds its options to a
 * Words object and registers a callback; when the app parses, the callback connects, makes the
 * call, prints the answer and stores the exit status. Callbacks hold `target` and `exit_code` by
 * reference, so both must outlive the parse. Status 1 means no usable agent or a failed call, 2
 * means words refused here before connecting.
 */
#include "testing/agent_client_cli/api_commands.hpp"

#include <functional>
#include <iostream>
#include <memory>
#include <vector>

namespace agent_client::cli {

std::optional<AgentApi> connect(const Target& target) {
  // An empty value counts as unset, so an environment variable that is set but blank gets the same
  // message as a missing one.
  if (target.url.empty() || target.token.empty()) {
    std::cerr << "agent_client: no agent named: give --url and --token, or set DUSKLINE_URL and DUSKLINE_TOKEN "
                 "(agent_client start prints them)\n";
    return std::nullopt;
  }
  const auto port = loopback_port(target.url);
  if (!port) {
    std::cerr << "agent_client: " << target.url << " is not the agent's address: it is http://127.0.0.1:PORT\n";
    return std::nullopt;
  }
  return AgentApi(*port, target.token);
}

int print_answer(const Response& answer, const Target& target) {
  // Has to come before the success path: status 0 is below 400 and would otherwise pass as a good
  // answer.
  if (answer.status == 0) {
    std::cerr << "agent_client: no answer from the agent at " << target.url << '\n';
    return 1;
  }
  if (answer.status >= 400) {
    std::cerr << answer.status << '\n';
    if (!answer.body.empty()) std::cerr << answer.body << '\n';
    return 1;
  }
  if (!answer.body.empty()) std::cout << answer.body << '\n';
  return 0;
}

namespace {

using Call = std::function<Response(const AgentApi&)>;

// Adds a subcommand whose callback runs the call that `make` builds once
// the options are parsed.
void add(const Target& target, int& exit_code, CLI::App* command, std::function<Call()> make) {
  // The callback outlives this function, so it owns `make`, while `target` is a reference because
  // --url and --token fill it only during parsing. Connecting comes first, so `make` is not run
  // without an agent.
  command->callback([&target, &exit_code, make = std::move(make)] {
    const auto api = connect(target);
    exit_code = api ? print_answer(make()(*api), target) : 1;
  });
}

// Where a subcommand's parsed words land. The meaning of a field depends on what the subcommand
// binds to it: `id` is the token for auth and the method for request, `more` is the install folder
// or the request path.
struct Words {
  std::string id;
  std::string more;
  std::vector<std::string> list;
  bool flag = false;
};

}  // namespace

void add_api_commands(CLI::App& app, const Target& target, int& exit_code) {
  add(target, exit_code, app.add_subcommand("health", "GET /v1/health"), [] { return Call([](const AgentApi& a) { return a.health(); }); });

  {
    // The option parser writes into these fields after this function has returned, so the
    // callback's copy of the pointer is what keeps them alive. The other subcommands rely on the
    // same arrangement.
    auto w = std::make_shared<Words>();
    auto* c = app.add_subcommand("auth", "Hand the agent a registry token (POST /v1/auth)");
    c->add_option("TOKEN", w->id, "The registry token")->required();
    add(target, exit_code, c, [w] { return Call([w](const AgentApi& a) { return a.auth(w->id); }); });
  }
  add(target, exit_code, app.add_subcommand("products", "GET /v1/products"),
      [] { return Call([](const AgentApi& a) { return a.products(); }); });

  // Subcommands that take a product id and nothing else.
  const std::vector<std::pair<const char*, Response (AgentApi::*)(const std::string&) const>> by_id = {
      {"product", &AgentApi::product}, {"pause", &AgentApi::pause},   {"state", &AgentApi::state},
      {"check", &AgentApi::check},     {"clear-cache", &AgentApi::clear_cache}};
  // Matched to by_id by position: an entry added, removed or moved in one list needs the same
  // change in the other.
  const std::vector<const char*> help = {"GET /v1/products/ID", "Pause the patch (DELETE /v1/patch/ID)", "GET /v1/patch/ID/state",
                                         "Run the update check (POST /v1/check)", "POST /v1/products/ID/clear_cache"};
  for (std::size_t i = 0; i < by_id.size(); ++i) {
    auto w = std::make_shared<Words>();
    auto* c = app.add_subcommand(by_id[i].first, help[i]);
    c->add_option("ID", w->id, "Product id")->required();
    // The member pointer is copied into the lambda because by_id is gone by the time the callback
    // runs.
    add(target, exit_code, c, [w, call = by_id[i].second] { return Call([w, call](const AgentApi& a) { return (a.*call)(w->id); }); });
  }

  {
    auto w = std::make_shared<Words>();
    auto* c = app.add_subcommand("install", "Choose a product's install folder and modules (POST /v1/install)");
    c->add_option("ID", w->id, "Product id")->required();
    c->add_option("ROOT", w->more, "Install folder (absolute)")->required();
    c->add_option("MODULE", w->list, "Module ids")->required();
    add(target, exit_code, c, [w] { return Call([w](const AgentApi& a) { return a.install(w->id, w->more, w->list); }); });
  }
  {
    auto* modules = app.add_subcommand("modules", "Change an install's modules (POST /v1/modules/add|remove|replace)");
    // Makes a bare "modules" a parse error instead of a command that does nothing.
    modules->require_subcommand(1);
    for (const auto& [name, change] : {std::pair{"add", ModuleChange::Add}, {"remove", ModuleChange::Remove}, {"replace", ModuleChange::Replace}}) {
      // A fresh object on each pass keeps the three subcommands from sharing ids.
      auto w = std::make_shared<Words>();
      auto* c = modules->add_subcommand(name, std::string("POST /v1/modules/") + name);
      c->add_option("ID", w->id, "Product id")->required();
      c->add_option("MODULE", w->list, "Module ids")->required();
      add(target, exit_code, c, [w, change] { return Call([w, change](const AgentApi& a) { return a.modules(change, w->id, w->list); }); });
    }
  }
  {
    auto w = std::make_shared<Words>();
    auto* c = app.add_subcommand("patch", "Start a patch (PUT /v1/patch/ID)");
    c->add_option("ID", w->id, "Product id")->required();
    c->add_flag("--repair", w->flag, "Repair instead: verify every file and mend what differs");
    add(target, exit_code, c, [w] { return Call([w](const AgentApi& a) { return a.patch(w->id, w->flag); }); });
  }
  {
    auto* background = app.add_subcommand("background", "Pause or resume background downloads (/v1/patch/ID/background)");
    background->require_subcommand(1);
    // The one flag picks the name, the help text and the call, so the three stay in step.
    for (const bool pause : {true, false}) {
      auto w = std::make_shared<Words>();
      auto* c = background->add_subcommand(pause ? "pause" : "resume", pause ? "DELETE /v1/patch/ID/background" : "PUT /v1/patch/ID/background");
      c->add_option("ID", w->id, "Product id")->required();
      add(target, exit_code, c, [w, pause] { return Call([w, pause](const AgentApi& a) { return a.background(pause, w->id); }); });
    }
  }
  {
    auto w = std::make_shared<Words>();
    auto* c = app.add_subcommand("launch", "Start the game (POST /v1/launch/ID)");
    c->add_option("ID", w->id, "Product id")->required();
    c->footer("Every word after ID is passed to the game as it stands, dashes and all.");
    // Parsing stops at the first word this command does not take itself and leaves the rest in
    // remaining(), which is how the game's own options get past the parser.
    c->prefix_command();
    add(target, exit_code, c, [w, c] {
      // Read inside the callback because the leftover words exist only after parsing.
      auto args = c->remaining();
      return Call([w, args](const AgentApi& a) { return a.launch(w->id, args); });
    });
  }
  {
    auto w = std::make_shared<Words>();
    auto* c = app.add_subcommand("settings", "Show (GET) or change (PATCH) a product's game settings");
    c->add_option("ID", w->id, "Product id")->required();
    c->add_option("VALUE", w->list, "KEY=VALUE entries to merge into the settings");
    // Has its own callback instead of add() because the entries are checked before connecting: the
    // first bad one ends with status 2 and nothing is sent, not even the good entries before it.
    c->callback([&target, &exit_code, w] {
      std::vector<std::pair<std::string, std::string>> values;
      for (const auto& entry : w->list) {
        // Splits at the first "=": "KEY=a=b" gives the value "a=b" and "KEY=" an empty value,
        // while "=x" is refused for having no key.
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) {
          std::cerr << "agent_client: settings: \"" << entry << "\" is not KEY=VALUE\n";
          exit_code = 2;
          return;
        }
        values.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
      }
      const auto api = connect(target);
      exit_code = api ? print_answer(api->settings(w->id, values), target) : 1;
    });
  }
  {
    auto w = std::make_shared<Words>();
    auto* c = app.add_subcommand("request", "Any request: METHOD PATH [BODY] (the body as JSON)");
    c->add_option("METHOD", w->id, "HTTP method")->required();
    c->add_option("PATH", w->more, "Target, from /v1")->required();
    c->add_option("BODY", w->list, "JSON body")->expected(0, 1);
    c->callback([&target, &exit_code, w] {
      // The words go into the request line as they stand: nothing may end it early.
      const auto plain = [](const std::string& s) {
        // A space or line break would split the request line. The cast matters where char is
        // signed: UTF-8 bytes would be negative there and be refused as control characters.
        for (const char ch : s)
          if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return false;
        return !s.empty();
      };
      // Checked before connecting, so a refused word sends nothing.
      if (!plain(w->id) || !plain(w->more) || !w->more.starts_with('/')) {
        std::cerr << "agent_client: request: METHOD and PATH are single words, PATH from \"/\"\n";
        exit_code = 2;
        return;
      }
      const auto api = connect(target);
      // A BODY left out becomes an empty string.
      exit_code = api ? print_answer(api->request(w->id, w->more, w->list.empty() ? std::string{} : w->list.front()), target) : 1;
    });
  }
}

}  // namespace agent_client::cli
