#pragma once
// The command dispatcher: the one handler of every call a launcher page
// makes. A known name fills its parameters (JSON arguments by key, the
// invoking window, the managed state) in table order, rejecting at the first
// that fails; synchronous commands run and answer inside invoke() on the
// event loop's thread, asynchronous ones in a task on the runtime. An unknown
// name is left unanswered: the shell rejects it with "Command {name} not found".

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/shell/shell_app.hpp"

namespace launcher::shell {

// Ordered: an answer keeps the key order its command gave it.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// Answers a call exactly once; may be called from any thread.
using Responder = std::function<void(CommandResult)>;

struct CommandCall {
  std::string name;
  // The JSON arguments, or nothing when the call carried a bytes payload.
  std::optional<nlohmann::json> args;
  std::string window_label;
  Responder respond;
};

enum class CommandMode { Sync, Async };

class Dispatcher {
 public:
  explicit Dispatcher(ShellApp& app) : app_(app) {}

  // True when the name is a command (the call is then answered exactly once).
  bool invoke(CommandCall call);

  // Every command this build carries, with its mode.
  static const std::vector<std::pair<std::string_view, CommandMode>>& commands();

 private:
  ShellApp& app_;
};

// The rejection the shell gives an unknown name.
std::string command_not_found(std::string_view name);

}  // namespace launcher::shell
