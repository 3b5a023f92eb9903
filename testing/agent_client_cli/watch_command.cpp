// watch ID [--until STATE…]: follows the product's state socket. Each frame
// is one line of standard output: the document itself, or on a terminal
// the progress line, redrawn in place while the state stays the same. With
// --until it ends at the first frame in one of those states (exit 0), or
// at a frame that is not busy and carries an error (exit 1).

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "testing/agent_client_cli/api_commands.hpp"
#include "testing/agent_client_cli/progress_line.hpp"

namespace agent_client::cli {

namespace {

struct WatchOptions {
  std::string id;
  std::vector<std::string> until;
};

bool busy(const std::string& state) {
  static const std::vector<std::string> active = {"installing_dependencies", "updating", "canceling", "repairing", "checking_for_update"};
  return std::find(active.begin(), active.end(), state) != active.end();
}

int watch(const Target& target, const WatchOptions& o) {
  const auto api = connect(target);
  if (!api) return 1;
  const auto socket = api->follow(o.id);
  if (socket->handshake().status != 101) {
    print_answer(socket->handshake(), target);
    return 1;
  }
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  std::string shown;  // the state whose line the terminal shows
  const auto end_line = [&] {
    if (terminal && !shown.empty()) std::cout << '\n' << std::flush;
  };
  for (;;) {
    const auto text = socket->next_text(std::chrono::seconds(1));
    if (!text) {
      if (!socket->peer_closed()) continue;
      end_line();
      if (o.until.empty()) return 0;
      std::cerr << "agent_client: the agent closed the state socket\n";
      return 1;
    }
    const auto frame = nlohmann::json::parse(*text, nullptr, false);
    const std::string state = frame.is_object() ? frame.value("state", "") : "";
    if (terminal) {
      if (!shown.empty() && state != shown) std::cout << '\n';
      std::cout << '\r' << progress_line(frame) << "\x1b[K" << std::flush;
      shown = state;
    } else {
      std::cout << *text << '\n' << std::flush;
    }
    if (o.until.empty()) continue;
    if (std::find(o.until.begin(), o.until.end(), state) != o.until.end()) {
      end_line();
      return 0;
    }
    if (!busy(state) && frame.is_object() && frame.contains("error")) {
      end_line();
      std::cerr << "agent_client: " << state << " with an error: " << frame["error"].dump() << '\n';
      return 1;
    }
  }
}

}  // namespace

void add_watch_command(CLI::App& app, const Target& target, int& exit_code) {
  auto o = std::make_shared<WatchOptions>();
  auto* c = app.add_subcommand("watch", "Follow a product's state socket, one line per frame (a progress bar on a terminal)");
  c->add_option("ID", o->id, "Product id")->required();
  c->add_option("--until", o->until, "End at the first frame in one of these states");
  c->callback([&target, &exit_code, o] { exit_code = watch(target, *o); });
}

}  // namespace agent_client::cli
