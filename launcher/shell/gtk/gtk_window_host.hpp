#pragma once
// The WindowHost over GTK 3 and WebKitGTK 4.1. Pages load from
// orvalinde://localhost/<key>, answered from the embedded asset table with
// their content-security policy; every web view shares one data folder
// (owner-only). Calls from a page arrive on a script-message channel with a
// reply and reach the dispatcher only from the top frame of a page on our
// origin that carries the web view's secret. Main frames never leave our
// origin and no page opens a web view: web and mail addresses go to the
// desktop's handler, anything else is dropped. The pages' fetch goes
// through the HTTP bridge: a same-origin request to /__orvalinde/fetch
// that the launcher sends on within the page's scope. An external window
// (the sign-in service's pages) has a web context and data folder of its
// own, no bridge and none of our scripts or events.
//
// Only this file's implementation includes the GTK and WebKit headers.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/context/application_context.hpp"
#include "launcher/shell/bridge/dispatcher.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/shell/window_host.hpp"

namespace launcher::shell::gtk {

struct HostOptions {
  const orvalinde_launcher::ApplicationContext* context = nullptr;
  std::filesystem::path data_directory;
  ShellOpener open_with_shell;
  // A further script for every page of ours (the test-pages variant only).
  std::optional<std::string> extra_script;
  // Authorities the pages' HTTP bridge trusts besides the system's (empty: none).
  std::string trusted_ca_file;
  // The window whose web view a WebDriver client may drive (empty: none).
  // Set only from the launcher's own command line, which no page reaches.
  std::string automation_window;
};

class GtkWindowHost final : public WindowHost {
 public:
  // After gtk_init; on the main thread.
  explicit GtkWindowHost(HostOptions options);
  ~GtkWindowHost() override;

  // The handler of every command call; set before the first window exists.
  void set_dispatcher(Dispatcher* dispatcher);
  // Run once, on the main thread, when the loop is asked to end and when it has ended.
  void set_exit_handler(std::function<void()> on_exit);

  // Runs the main loop until an exit; the exit code.
  int run();
  // After run(): lets what is still queued on the loop go (posted tasks are
  // dropped, not run), so nothing queued outlives the process's state.
  void drain();

  // The WebKitGTK version text ("2.50.6").
  static std::string runtime_version();
  // Opens the display; false when there is none.
  static bool initialise_display();
  // Runs `on_readable` on the window thread whenever `fd` can be read.
  void watch_readable(int fd, std::function<void()> on_readable);

  void post(std::function<void()> task) override;
  void request_exit(int code) override;
  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  std::expected<void, std::string> create_external_window(const ExternalWindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  void show(std::string_view label) override;
  void focus(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void destroy(std::string_view label) override;
  std::expected<void, std::string> minimize(std::string_view label) override;
  std::expected<void, std::string> close(std::string_view label) override;
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload, const std::optional<std::string>& target) override;
  std::optional<std::string> pick(PickKind kind, const std::optional<std::string>& start_folder) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace launcher::shell::gtk
