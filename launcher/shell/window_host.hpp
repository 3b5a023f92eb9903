#pragma once
// The desktop shell as the launcher's logic sees it: windows by label, events
// to pages, the pickers and the exit request. The GTK implementation lives in
// gtk/; the start-up sequence and the commands only see this interface, so
// they are tested without a display.
//
// Threads: post() and request_exit() may be called from any thread; every
// other call runs on the window event loop's thread (post to get there).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher::shell {

struct WindowSpec {
  std::string label;
  std::string page;  // asset key, without the leading "/"
  std::string title;
  double width = 0;
  double height = 0;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool centred = false;
  struct {
    unsigned char red = 0, green = 0, blue = 0;
  } background;
  // The splash page's window.splashAPI, before the page's own scripts.
  bool splash_bridge = false;
  // The hardware-acceleration rule, read from the settings at creation.
  bool disable_gpu = false;
};

// A window showing a page of another site (the sign-in service's): its own
// web-view data in the subfolder named after its label, no page bridge,
// never sent our events.
struct ExternalWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
};

enum class PickKind { File, Directory };

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Runs `task` on the event loop's thread, later.
  virtual void post(std::function<void()> task) = 0;
  // Ends the event loop with `code`; the exit events stop the agent first.
  virtual void request_exit(int code) = 0;

  // Creates the window hidden; an existing label is left as it is.
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  // Creates and shows the window; an existing label is left as it is.
  virtual std::expected<void, std::string> create_external_window(const ExternalWindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual void show(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  // Destroys without a close request.
  virtual void destroy(std::string_view label) = 0;
  virtual std::expected<void, std::string> minimize(std::string_view label) = 0;
  // The same close request as the user's click on the frame.
  virtual std::expected<void, std::string> close(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_title(std::string_view label, std::string_view title) = 0;

  // Sends an event to our pages: every window's, or only `target`'s.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload,
                    const std::optional<std::string>& target) = 0;

  // A modal picker; the chosen path, or nothing when cancelled.
  virtual std::optional<std::string> pick(PickKind kind, const std::optional<std::string>& start_folder) = 0;
};

}  // namespace launcher::shell
