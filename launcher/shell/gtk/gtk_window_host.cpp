/*
 * Shows the launcher's pages in GTK windows with WebKit views and connects them to the dispatcher.
 * serve_asset loads the pages; their calls enter at on_message, are checked in Impl::handle and
 * leave through reply_with, while their fetches run through serve_fetch and a BodyFeed. Impl holds
 * the shared state, which belongs to the window thread, so other threads hand their work over
 * through post or on_window_thread. Until set_dispatcher is called, commands are answered as
 * unknown. The host must stay alive as long as the loop can still run its tasks.
 */
#include "launcher/shell/gtk/gtk_window_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <deque>
#include <map>
#include <mutex>

#include "launcher/shell/gtk/bridge_script.hpp"
#include "launcher/shell/gtk/bridge_stream.hpp"
#include "launcher/shell/http_bridge/http_bridge.hpp"

namespace launcher::shell::gtk {

namespace {

constexpr std::string_view kScheme = "orvalinde";
constexpr std::string_view kOrigin = kPageOrigin;
// The path of the pages' HTTP bridge on our origin, and its two headers:
// the page's request (URL-encoded JSON with the view's secret) and, on an
// answer the launcher gives itself, why no response came.
constexpr std::string_view kFetchPath = "/__orvalinde/fetch";
constexpr const char* kFetchHeader = "X-Orvalinde-Fetch";
constexpr const char* kFetchErrorHeader = "X-Orvalinde-Fetch-Error";
// A request body the bridge takes from a page at most.
constexpr std::size_t kMaxRequestBody = 64u << 20;

bool on_our_origin(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kOrigin); }

std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme;
}

// 32 random bytes as hex: the web view's secret.
std::string fresh_secret() {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", g_random_int());
    out += part;
  }
  return out;
}

// One top-level window and its view. GTK owns the widgets; on_destroyed removes this record when
// the window goes, so the pointers must not be kept beyond that.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Stays empty for an external window, which gets no bridge script and no message channel.
  std::string secret;
  // A page of another site: no bridge, no events of ours.
  bool external = false;
  // The latest press in the page, for startDragging.
  int press_button = 0;
  // Position on the screen, not in the window, as the window manager needs it for a move.
  int press_x = 0;
  int press_y = 0;
  guint32 press_time = 0;
};

// A page's call that waits for its answer. It holds one reference each to the reply and the
// context, and reply_with gives both back, so each message must be answered exactly once.
struct PendingMessage {
  std::string label;
  std::string text;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

}  // namespace

// Signal handlers, the scheme handler and posted tasks hold a plain pointer to this object; the
// host keeps it behind a unique_ptr so that its address stays the same.
struct GtkWindowHost::Impl {
  HostOptions options;
  Dispatcher* dispatcher = nullptr;
  std::function<void()> on_exit;
  WebKitWebContext* web_context = nullptr;
  // Each record has its own allocation, so the pointer given to on_press stays valid when the map
  // changes. std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  // Once set it stays set; from then on tasks given to post are dropped.
  bool exiting = false;
  // Synchronous calls wait here while a picker holds the window thread.
  int pickers_open = 0;
  std::deque<PendingMessage> queued;
  // The pages' HTTP bridge, and the bodies it still feeds (closed at the end,
  // so that no transfer waits for a reader that is gone).
  std::unique_ptr<http_bridge::HttpBridge> http;
  // Weak, because the receiver and the stream own a feed. Entries that have expired are removed at
  // the next fetch.
  std::vector<std::weak_ptr<BodyFeed>> feeds;

  // A scheme request names only its view, not a label, hence the search. Gives null for a view
  // that is not in the map.
  Window* window_of(WebKitWebView* view) const {
    for (const auto& [label, window] : windows) {
      if (window->view == view) return window.get();
    }
    return nullptr;
  }

  Window* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Only the first call counts and its code is kept. The flag is set before on_exit runs, so
  // windows closed by that handler, which lead back here through on_destroyed, do not start a
  // second exit.
  void exit_now(int code) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    if (on_exit) on_exit();
    g_main_loop_quit(loop);
  }

  static void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const nlohmann::ordered_json& answer) {
    // Invalid UTF-8 in an answer is replaced rather than making dump throw, so the page still gets
    // its reply.
    const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  static nlohmann::ordered_json answer_of(const CommandResult& result) {
    if (result) return {{"ok", true}, {"value", *result}};
    return {{"ok", false}, {"error", result.error()}};
  }

  void answer(PendingMessage& message, const CommandResult& result) {
    reply_with(message.reply, message.context, answer_of(result));
  }

  void handle(PendingMessage message);
  CommandResult window_operation(Window& window, const std::string& op, const nlohmann::json& value);

  // Hands over only web and mail addresses; one with another scheme is dropped without a word. The
  // opener's result is ignored.
  void open_outside(const std::string& uri) {
    const auto scheme = scheme_of(uri);
    if ((scheme == "http" || scheme == "https" || scheme == "mailto") && options.open_with_shell) {
      (void)options.open_with_shell(uri);
    }
  }
};

namespace {

// The error is freed here, since WebKit keeps its own copy.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The page's fetch fails with `text` (a TypeError of that message): an
// answer of the launcher's own, marked by its header.
void finish_fetch_failed(WebKitURISchemeRequest* request, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  // The page's script looks at the header, not at the status. The text is escaped because a header
  // cannot carry free text: "no response" travels as "no%20response" and the script decodes it
  // again.
  webkit_uri_scheme_response_set_status(response, 502, "Bad Gateway");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  soup_message_headers_append(headers, kFetchErrorHeader, escaped);
  g_free(escaped);
  soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
  // The response takes over the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs `fn` on the window thread.
void on_window_thread(std::function<void()> fn) {
  // On the window thread this runs `fn` at once; from another thread it is queued. post_idle
  // differs in that it queues in both cases. The heap copy is deleted by the notify function after
  // the run or when the source is dropped.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One bridged fetch: the response goes to the web view once its head came,
// the body through a feed the web view reads.
class FetchReceiver final : public http_bridge::Receiver {
 public:
  // Takes its own reference, because the transfer can go on long after the scheme handler has
  // returned.
  FetchReceiver(WebKitURISchemeRequest* request, std::shared_ptr<BodyFeed> feed)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), feed_(std::move(feed)) {}
  ~FetchReceiver() override {
    // The request belongs to the window thread; a receiver always answers
    // before it goes, so this only lets go of the reference there.
    on_window_thread([request = request_] { g_object_unref(request); });
  }

  // Runs on the transfer's thread and only queues the answer, as WebKit objects are used on the
  // window thread. Chunks that arrive before that task has run wait in the feed.
  void head(http_bridge::ResponseHead head) override {
    headed_ = true;
    on_window_thread([request = request_, feed = feed_, head = std::move(head)] {
      GInputStream* stream = body_stream_new(feed);
      // A length of -1 means it is not known; the end of the stream ends the body.
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(head.status),
                                            head.status_text.empty() ? nullptr : head.status_text.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : head.headers) {
        // The remote server must not send this header through, or the page's script would take its
        // answer for a failure reported by the launcher.
        if (g_ascii_strcasecmp(name.c_str(), kFetchErrorHeader) == 0) continue;
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
      }
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
    });
  }
  bool body(std::string_view chunk) override { return feed_->push(chunk); }
  // Before the head there is no response yet, so the page's fetch fails as a whole. After it the
  // status is already with the page, and an error can only surface in reading the body.
  void end(std::optional<std::string> error) override {
    if (headed_) {
      feed_->finish(std::move(error));
      return;
    }
    on_window_thread([request = request_, text = error.value_or("no response")] { finish_fetch_failed(request, text); });
  }
  // Turns true once the web view has closed or freed the stream, so the transfer can stop without
  // waiting for its next chunk.
  bool abandoned() const override { return feed_->closed(); }

 private:
  WebKitURISchemeRequest* request_;
  std::shared_ptr<BodyFeed> feed_;
  bool headed_ = false;  // the transfer's thread only
};

// The limit is checked after each block, so up to one block of 64 KiB more than the limit is held
// before it gives up. `too_large` is only ever set, never cleared; the caller starts it as false.
// The partial body is returned and must then not be used.
std::string read_request_body(WebKitURISchemeRequest* request, bool& too_large) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[65536];
  for (;;) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
    if (body.size() > kMaxRequestBody) {
      too_large = true;
      break;
    }
  }
  g_object_unref(stream);
  return body;
}

// Checks the caller, then the permission, then collects the request and starts the transfer. A
// refused caller gets a bare network error, while later failures reach the page as a text. When
// the transfer starts, the FetchReceiver gives the answer.
void serve_fetch(GtkWindowHost::Impl* impl, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* window = view != nullptr ? impl->window_of(view) : nullptr;
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* meta_text = in != nullptr ? soup_message_headers_get_one(in, kFetchHeader) : nullptr;
  nlohmann::json meta;
  if (meta_text != nullptr) {
    char* decoded = g_uri_unescape_string(meta_text, nullptr);
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the check below.
    if (decoded != nullptr) meta = nlohmann::json::parse(decoded, nullptr, false);
    g_free(decoded);
  }
  // As for commands: only our own top frame knows the view's secret.
  if (window == nullptr || !meta.is_object() || !meta.contains("secret") || meta["secret"] != window->secret ||
      !on_our_origin(webkit_web_view_get_uri(view)) || !meta.contains("url") || !meta["url"].is_string()) {
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "bridge_caller_refused");
    return;
  }
  const auto& permissions = impl->options.context->permissions;
  // The grant alone is not enough: it must also have a scope, which the transfer gets so that it
  // can hold the request to it.
  auto granted = permissions.check("http:fetch", window->label, orvalinde_launcher::PageKind::local);
  const orvalinde_launcher::HttpScope* scope = granted ? permissions.scope_of(**granted) : nullptr;
  if (scope == nullptr) {
    finish_fetch_failed(request, granted ? std::string("http:fetch has no scope") : granted.error().message());
    return;
  }
  http_bridge::Request fetch;
  fetch.url = meta["url"].get<std::string>();
  fetch.method = meta.value("method", "GET");
  if (meta.contains("headers") && meta["headers"].is_array()) {
    for (const auto& pair : meta["headers"]) {
      // Entries that are not a pair of strings are skipped; the rest of the request still goes
      // out.
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        fetch.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
  }
  bool too_large = false;
  fetch.body = read_request_body(request, too_large);
  if (too_large) {
    finish_fetch_failed(request, "the request body is larger than the bridge takes");
    return;
  }
  auto feed = std::make_shared<BodyFeed>();
  // Without this the list would grow by one entry with each fetch for as long as the launcher
  // runs.
  std::erase_if(impl->feeds, [](const auto& weak) { return weak.expired(); });
  impl->feeds.push_back(feed);
  if (auto started = impl->http->start(*scope, std::move(fetch), std::make_shared<FetchReceiver>(request, feed));
      !started) {
    finish_fetch_failed(request, started.error());
  }
}

// Called by WebKit for each address of the scheme. The fetch path is tested before the assets, so
// an asset of that name could not be reached.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkWindowHost::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!on_our_origin(uri)) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not an address of the launcher");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path != nullptr && std::string_view(path) == kFetchPath) {
    serve_fetch(impl, request);
    return;
  }
  // A missing or empty path stands for the root page.
  auto served = impl->options.context->assets.serve(path != nullptr && *path != '\0' ? path : "/");
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
  if (served.policy) soup_message_headers_append(headers, "Content-Security-Policy", served.policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The label is fixed when the channel is registered, so a page cannot name another window as the
// sender. The signal's closure owns this object.
struct MessageContext {
  GtkWindowHost::Impl* impl;
  std::string label;
};

// The answer may come long after this returns, so the reply and the context are both referenced
// here. A message that is not a string becomes an empty text, which fails to parse and is refused
// in handle.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* context = static_cast<MessageContext*>(data);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  PendingMessage message{context->label, text != nullptr ? text : "", webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  g_free(text);
  context->impl->handle(std::move(message));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<GtkWindowHost::Impl*>(data);
  // FALSE leaves other decisions, such as those about responses, to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  const auto scheme = scheme_of(target);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // window.open and target=_blank never make a web view of ours.
    webkit_policy_decision_ignore(decision);
    impl->open_outside(target);
    return TRUE;
  }
  if (scheme == "mailto") {
    webkit_policy_decision_ignore(decision);
    impl->open_outside(target);
    return TRUE;
  }
  // Frames may show web pages (the policy of the page says which); the main
  // frame is held on our origin by on_load_changed.
  if (scheme == kScheme || scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
      scheme == "blob") {
    return FALSE;
  }
  // A scheme not listed above is neither loaded nor passed to the desktop.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The policy handler lets frames show web pages and so cannot hold the main frame by the scheme
// alone. This looks at the view's own address, which is that of the main frame.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<GtkWindowHost::Impl*>(data);
  // Redirects are checked too, since a load that starts on our origin may be sent elsewhere.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (on_our_origin(uri)) return;
  // The main frame stays on our origin; the address goes to the browser.
  const std::string target = uri != nullptr ? uri : "";
  webkit_web_view_stop_loading(view);
  impl->open_outside(target);
}

// window.open: no web view is made; a web address goes to the browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr) static_cast<GtkWindowHost::Impl*>(data)->open_outside(uri);
  return nullptr;
}

// A WebDriver client's new browsing context is the automation window's view:
// the launcher makes no other window for it. None before that window exists.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkWindowHost::Impl*>(data);
  Window* window = impl->find(impl->options.automation_window);
  return window == nullptr ? nullptr : window->view;
}

// The session asks for its view through "create-web-view"; without this handler a client could not
// get hold of the launcher's window.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "orvalinde launcher");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// GTK needs the details of the press that begins a window move, but the page's request comes later
// as a message, so they are kept here. FALSE lets the press go on to the page.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->press_button = static_cast<int>(event->button);
  window->press_x = static_cast<int>(event->x_root);
  window->press_y = static_cast<int>(event->y_root);
  window->press_time = event->time;
  return FALSE;
}

// Belongs to the signal's closure and is freed by free_destroy_context when the handler is
// removed.
struct DestroyContext {
  GtkWindowHost::Impl* impl;
  std::string label;
};

// The only place that takes a window out of the map while the launcher runs. The record is freed
// here, so pointers to it must not be used after the window is destroyed.
void on_destroyed(GtkWidget*, gpointer data) {
  auto* context = static_cast<DestroyContext*>(data);
  auto* impl = context->impl;
  impl->windows.erase(context->label);
  // The last window closing ends the application.
  if (impl->windows.empty()) impl->exit_now(0);
}

void free_destroy_context(gpointer data, GClosure*) { delete static_cast<DestroyContext*>(data); }
void free_message_context(gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); }

// A window that is not realised has no GdkWindow yet; then the primary monitor is taken, or the
// first one on a display that names no primary. The result can still be null without a monitor.
GdkMonitor* monitor_of(Window& window) {
  GdkWindow* gdk = gtk_widget_get_window(window.window);
  GdkDisplay* display = gtk_widget_get_display(window.window);
  if (gdk != nullptr) return gdk_display_get_monitor_at_window(display, gdk);
  return gdk_display_get_primary_monitor(display) != nullptr ? gdk_display_get_primary_monitor(display)
                                                             : gdk_display_get_monitor(display, 0);
}

// Can be called from any thread. The default priority, higher than that of ordinary idle work,
// puts tasks level with other events, and tasks of equal priority run in the order they were
// added.
void post_idle(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Centres within the work area, not the whole monitor. For an area of 1920x1040 at (0, 40) and a
// window of 960x720 the corner lands at (480, 200).
void centre(Window& window) {
  GdkMonitor* monitor = monitor_of(window);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window.window), &width, &height);
  gtk_window_move(GTK_WINDOW(window.window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

}  // namespace

// Takes a message from check to answer: first the caller, then an open picker, then the kind.
// Window operations are answered here at once, commands through the responder. Each path must end
// in exactly one answer or in the queue.
void GtkWindowHost::Impl::handle(PendingMessage message) {
  Window* window = find(message.label);
  auto request = nlohmann::json::parse(message.text, nullptr, false);
  // Only the top frame of our own page knows the secret; anything else is
  // left without an answer beyond a refusal.
  if (window == nullptr || !request.is_object() || !request.contains("secret") ||
      request["secret"] != window->secret || !on_our_origin(webkit_web_view_get_uri(window->view))) {
    reply_with(message.reply, message.context, {{"ok", false}, {"error", "bridge_caller_refused"}});
    return;
  }
  if (pickers_open > 0) {
    // The whole message is kept and starts again at the top of handle, so its window is looked up
    // afresh: if that has closed meanwhile, the message is refused instead of using an old
    // pointer.
    queued.push_back(std::move(message));
    return;
  }
  const std::string kind = request.value("kind", "");
  if (kind == "window") {
    const auto op = request.value("op", "");
    const auto value = request.contains("value") ? request["value"] : nlohmann::json();
    answer(message, window_operation(*window, op, value));
    return;
  }
  if (kind != "invoke" || !request.contains("command") || !request["command"].is_string()) {
    answer(message, std::unexpected(std::string("bridge_message_invalid")));
    return;
  }
  CommandCall call;
  call.name = request["command"].get<std::string>();
  call.window_label = message.label;
  // A bytes payload leaves args empty, which tells the dispatcher that there is no JSON. A call
  // without arguments gets an empty object.
  if (!request.value("bytes", false)) call.args = request.contains("args") ? request["args"] : nlohmann::json::object();
  // Shared, because a std::function must be copyable and because this function still needs the
  // message when the name is unknown.
  auto shared = std::make_shared<PendingMessage>(std::move(message));
  auto* self = this;
  call.respond = [self, shared](CommandResult result) {
    // Answers go back on the window thread, whichever thread produced them.
    auto* task = new std::function<void()>([self, shared, result = std::move(result)] {
      self->answer(*shared, result);
    });
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  // Copied beforehand, as the call is moved into invoke and the name is still needed for the
  // error.
  const std::string name = call.name;
  if (dispatcher == nullptr || !dispatcher->invoke(std::move(call))) {
    // When invoke gives false the responder has not been used, so this is the only answer.
    answer(*shared, std::unexpected(command_not_found(name)));
  }
}

// Looks up the permission that belongs to the operation and checks it before doing anything. An
// operation added below also needs its entry in this table, or it is refused as unknown.
CommandResult GtkWindowHost::Impl::window_operation(Window& window, const std::string& op, const nlohmann::json& value) {
  static const std::map<std::string, std::string, std::less<>> operations = {{"currentMonitor", "window:current-monitor"},
                                                                             {"setSize", "window:set-size"},
                                                                             {"center", "window:center"},
                                                                             {"startDragging", "window:start-dragging"}};
  const auto it = operations.find(op);
  if (it == operations.end()) return std::unexpected("unknown window operation " + op);
  if (auto granted = options.context->permissions.check(it->second, window.label, orvalinde_launcher::PageKind::local);
      !granted) {
    return std::unexpected(granted.error().message());
  }
  GtkWindow* gtk = GTK_WINDOW(window.window);
  if (op == "currentMonitor") {
    GdkMonitor* monitor = monitor_of(window);
    if (monitor == nullptr) return nlohmann::json(nullptr);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    // The monitor less the panels and docks the desktop keeps clear.
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    // GDK measures in logical pixels, while the page gets device pixels: a monitor of 1280x720
    // with scale 2 is reported as 2560x1440. setSize, in contrast, takes logical pixels.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return nlohmann::ordered_json{
        {"name", model != nullptr ? nlohmann::ordered_json(model) : nlohmann::ordered_json(nullptr)},
        {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
        {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
        {"workArea",
         {{"x", work.x * scale}, {"y", work.y * scale}, {"width", work.width * scale}, {"height", work.height * scale}}},
        {"scaleFactor", scale}};
  }
  if (op == "setSize") {
    if (!value.is_object() || !value.contains("width") || !value.contains("height") || !value["width"].is_number() ||
        !value["height"].is_number()) {
      return std::unexpected(std::string("setSize takes {width, height} in logical pixels"));
    }
    // Fractions are cut off: 799.9 becomes 799, and 0.5 becomes 0 and is refused below.
    const int width = static_cast<int>(value["width"].get<double>());
    const int height = static_cast<int>(value["height"].get<double>());
    if (width < 1 || height < 1) return std::unexpected(std::string("setSize takes a positive size"));
    // The page gets its answer before the size changes. The task carries the label, not the
    // window, because the window may be destroyed before it runs; then nothing happens.
    post_idle([this, label = window.label, width, height] {
      Window* target = find(label);
      if (target == nullptr) return;
      GtkWindow* gtk = GTK_WINDOW(target->window);
      // A window the user may not resize still takes the size its page asks
      // for: GTK gives such a window its size request as both the least and
      // the largest size it may have, so the request carries the new size.
      if (!gtk_window_get_resizable(gtk)) gtk_widget_set_size_request(target->window, width, height);
      gtk_window_resize(gtk, width, height);
      // Asked of the X window too: GTK holds its own request back while an
      // earlier one (a move, say) has not been answered, which without a
      // window manager may never happen.
      if (GdkWindow* gdk = gtk_widget_get_window(target->window)) gdk_window_resize(gdk, width, height);
    });
    return nlohmann::json(nullptr);
  }
  if (op == "center") {
    centre(window);
    return nlohmann::json(nullptr);
  }
  // 0 means that nothing has been pressed in this window yet, so there is no press to start a move
  // from. That is not an error.
  if (window.press_button == 0) return nlohmann::json(nullptr);
  gtk_window_begin_move_drag(gtk, window.press_button, window.press_x, window.press_y, window.press_time);
  return nlohmann::json(nullptr);
}

// Prepares what all windows share: the bridge, the loop and one web context with its storage
// folder. No window is made here. GTK has to be initialised before windows are created.
GtkWindowHost::GtkWindowHost(HostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->http = std::make_unique<http_bridge::HttpBridge>(impl_->options.trusted_ca_file);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  const auto& base = impl_->options.data_directory;
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  // The folder holds the pages' session: the owner alone may enter it.
  ::chmod(base.c_str(), 0700);
  const auto data = (base / "data").string();
  const auto cache = (base / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The web context holds its own reference to the manager.
  g_object_unref(manager);
  const std::string scheme(kScheme);
  // All pages of this context load through serve_asset. External windows use a context of their
  // own, where the scheme is not registered.
  webkit_web_context_register_uri_scheme(impl_->web_context, scheme.c_str(), serve_asset, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  // Secure keeps WebKit from treating the pages as insecure content; the next call allows requests
  // to the scheme under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (!impl_->options.automation_window.empty()) {
    // Automation is allowed only when the options name a window for it.
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
}

// The order matters. Closing the feeds first wakes transfers that wait in push for a reader, so
// that the bridge can end. The signal handlers go before the map is cleared, since on_destroyed
// would change it and could call exit_now on a host that is going away.
GtkWindowHost::~GtkWindowHost() {
  // No transfer waits for a page any more; then their threads end.
  for (const auto& weak : impl_->feeds) {
    if (auto feed = weak.lock()) feed->close();
  }
  impl_->http.reset();
  for (auto& [label, window] : impl_->windows) {
    g_signal_handlers_disconnect_matched(window->window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_destroyed), nullptr);
  }
  impl_->windows.clear();
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
  g_main_loop_unref(impl_->loop);
}

void GtkWindowHost::set_dispatcher(Dispatcher* dispatcher) { impl_->dispatcher = dispatcher; }
void GtkWindowHost::set_exit_handler(std::function<void()> on_exit) { impl_->on_exit = std::move(on_exit); }

// An exit asked for before the loop starts would be lost, because quitting a loop that does not
// run has no lasting effect. The flag is checked for that reason.
int GtkWindowHost::run() {
  if (!impl_->exiting) g_main_loop_run(impl_->loop);
  return impl_->exit_code;
}

// The version of the library loaded at run time, which may differ from the one compiled against.
std::string GtkWindowHost::runtime_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

// False without a usable display, where gtk_init would end the process instead.
bool GtkWindowHost::initialise_display() { return gtk_init_check(nullptr, nullptr) == TRUE; }

// The source stays until the loop's context ends; there is no way to remove it here. It fires as
// long as data is waiting, so on_readable must read from the descriptor or it is called again at
// once.
void GtkWindowHost::watch_readable(int fd, std::function<void()> on_readable) {
  auto* heap = new std::function<void()>(std::move(on_readable));
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkWindowHost::post(std::function<void()> task) {
  // Always later, also from the window thread itself. Once the loop is
  // ending, tasks are dropped rather than run (drain() frees them).
  post_idle([impl = impl_.get(), task = std::move(task)] {
    if (!impl->exiting) task();
  });
}

// Runs what is still queued without waiting for more. The limit of 1000 rounds stops tasks that
// keep posting new ones from holding up the exit for good.
void GtkWindowHost::drain() {
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

// Goes through the queue, so tasks posted earlier from the same thread still run first. When two
// exits are asked for, the first code is kept.
void GtkWindowHost::request_exit(int code) {
  post([impl = impl_.get(), code] { impl->exit_now(code); });
}

// A label already in use counts as success and leaves that window as it is, whatever the rest of
// the spec says. The new window stays hidden until show is called.
std::expected<void, std::string> GtkWindowHost::create_window(const WindowSpec& spec) {
  if (impl_->find(spec.label) != nullptr) return {};
  auto window = std::make_unique<Window>();
  window->label = spec.label;
  window->secret = fresh_secret();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The scripts run only on pages whose address matches this pattern, so the secret is not put
  // into another site's page.
  const std::string allow = std::string(kOrigin) + "*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  // The order counts: the splash script uses the object that the bridge script creates, and the
  // extra script comes last so that it finds both.
  std::vector<std::string> scripts{bridge_script(spec.label, window->secret)};
  if (spec.splash_bridge) scripts.push_back(splash_script());
  if (impl_->options.extra_script) scripts.push_back(*impl_->options.extra_script);
  for (const auto& source : scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  const std::string channel(kMessageChannel);
  // Nothing but the content manager exists yet, so releasing it is all the clean-up a failure
  // needs.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr)) {
    g_object_unref(content);
    return std::unexpected(std::string("cannot register the page channel"));
  }
  // The part after the colons limits the handler to messages of this channel.
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message),
                        new MessageContext{impl_.get(), spec.label}, free_message_context, GConnectFlags(0));

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, spec.disable_gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // window.open reaches the new-window decision, which sends web addresses to
  // the browser and never makes a web view.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // WebKit takes this property only when the view is created, so it cannot be set afterwards.
  const gboolean automated = !impl_->options.automation_window.empty() && spec.label == impl_->options.automation_window;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automated, nullptr));
  // The view holds its own references to both objects from here on.
  g_object_unref(content);
  g_object_unref(settings);
  window->view = view;
  // WebKit wants each colour part from 0 to 1: 51 becomes 0.2.
  GdkRGBA background{spec.background.red / 255.0, spec.background.green / 255.0, spec.background.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), impl_.get());
  // The pointer stays good when the unique_ptr moves into the map below, as only the ownership
  // moves and not the record.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), window.get());

  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = top;
  gtk_window_set_title(GTK_WINDOW(top), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(top), static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_decorated(GTK_WINDOW(top), spec.decorations);
  gtk_window_set_resizable(GTK_WINDOW(top), spec.resizable);
  // GTK has no switch for this alone; the dialog hint asks the window manager to treat the window
  // as one that is not maximised.
  if (!spec.maximizable) gtk_window_set_type_hint(GTK_WINDOW(top), GDK_WINDOW_TYPE_HINT_DIALOG);
  if (spec.centred) gtk_window_set_position(GTK_WINDOW(top), GTK_WIN_POS_CENTER);
  gtk_window_set_wmclass(GTK_WINDOW(top), spec.label.c_str(), "Orvalinde Launcher");
  // The window takes the page's background too: until the web view's first
  // paint the window's own background shows, which the theme makes light.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: rgb(" + std::to_string(spec.background.red) + "," +
                           std::to_string(spec.background.green) + "," + std::to_string(spec.background.blue) + "); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(top), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect_data(top, "destroy", G_CALLBACK(on_destroyed), new DestroyContext{impl_.get(), spec.label},
                        free_destroy_context, GConnectFlags(0));
  // Realised hidden, so the page loads and runs before the window maps.
  gtk_widget_realize(top);
  const std::string page = std::string(kOrigin) + spec.page;
  webkit_web_view_load_uri(view, page.c_str());
  // The page's first messages come through the loop, which does not turn before this function
  // returns, so the record is in place when they arrive.
  impl_->windows.emplace(spec.label, std::move(window));
  return {};
}

// Opens a page of another site. It gets neither scripts nor a channel nor the navigation checks,
// so it may move freely between addresses, and emit leaves it out. Unlike create_window, it shows
// the window at once.
std::expected<void, std::string> GtkWindowHost::create_external_window(const ExternalWindowSpec& spec) {
  if (impl_->find(spec.label) != nullptr) return {};
  auto window = std::make_unique<Window>();
  window->label = spec.label;
  window->external = true;
  // Its cookies and storage are the other site's session: kept apart from
  // our pages', the owner alone may enter the folder.
  const auto base = impl_->options.data_directory / spec.label;
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  // Without a folder closed to other users the window is not made at all.
  if (ec || ::chmod(base.c_str(), 0700) != 0) return std::unexpected("cannot prepare " + base.string());
  const auto data = (base / "data").string();
  const auto cache = (base / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The view keeps the context alive, so the context ends with its view.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  window->view = view;
  // New windows and links meant for one go to the browser.
  g_signal_connect(view, "create", G_CALLBACK(on_create), impl_.get());

  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = top;
  gtk_window_set_title(GTK_WINDOW(top), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(top), static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_wmclass(GTK_WINDOW(top), spec.label.c_str(), "Orvalinde Launcher");
  gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect_data(top, "destroy", G_CALLBACK(on_destroyed), new DestroyContext{impl_.get(), spec.label},
                        free_destroy_context, GConnectFlags(0));
  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show(top);
  impl_->windows.emplace(spec.label, std::move(window));
  return {};
}

bool GtkWindowHost::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

// This and the next three ignore an unknown label, while minimize, close and set_title report it
// as an error.
void GtkWindowHost::show(std::string_view label) {
  if (auto* window = impl_->find(label)) gtk_widget_show(window->window);
}

void GtkWindowHost::focus(std::string_view label) {
  // Presenting also shows a hidden window and asks the window manager to raise it.
  if (auto* window = impl_->find(label)) gtk_window_present(GTK_WINDOW(window->window));
}

void GtkWindowHost::unminimize(std::string_view label) {
  if (auto* window = impl_->find(label)) gtk_window_deiconify(GTK_WINDOW(window->window));
}

// Ends the window directly, without the close request that close() sends. on_destroyed then runs
// before this returns, and if it was the last window the application exits.
void GtkWindowHost::destroy(std::string_view label) {
  if (auto* window = impl_->find(label)) gtk_widget_destroy(window->window);
}

std::expected<void, std::string> GtkWindowHost::minimize(std::string_view label) {
  auto* window = impl_->find(label);
  if (window == nullptr) return std::unexpected(std::string("window not found"));
  gtk_window_iconify(GTK_WINDOW(window->window));
  return {};
}

std::expected<void, std::string> GtkWindowHost::close(std::string_view label) {
  auto* window = impl_->find(label);
  if (window == nullptr) return std::unexpected(std::string("window not found"));
  // The user's close request: delete-event first, then the default destroy.
  GtkWidget* widget = window->window;
  post([widget] { gtk_window_close(GTK_WINDOW(widget)); });
  return {};
}

std::expected<void, std::string> GtkWindowHost::set_title(std::string_view label, std::string_view title) {
  auto* window = impl_->find(label);
  if (window == nullptr) return std::unexpected(std::string("window not found"));
  gtk_window_set_title(GTK_WINDOW(window->window), std::string(title).c_str());
  return {};
}

// Runs a call of __emit in each window concerned. For an event "a" with payload 1 and no target,
// the script ends in __emit("a",1,null). The test in front keeps a page without the bridge from
// raising an error.
void GtkWindowHost::emit(std::string_view event, const nlohmann::ordered_json& payload,
                         const std::optional<std::string>& target) {
  const std::string script =
      "window.__orvalindeShell && window.__orvalindeShell.__emit(" + nlohmann::json(std::string(event)).dump() + "," +
      payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
      (target ? nlohmann::json(*target).dump() : std::string("null")) + ");";
  for (auto& [label, window] : impl_->windows) {
    // The target picks the window here and travels along in the script as well, where __emit
    // leaves out listeners registered for another target.
    if (window->external || (target && label != *target)) continue;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// Blocks its caller until the user has chosen, but events go on being handled meanwhile. Gives
// nothing when the dialog is cancelled or the choice has no local path.
std::optional<std::string> GtkWindowHost::pick(PickKind kind, const std::optional<std::string>& start_folder) {
  const auto action = kind == PickKind::File ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  if (start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder->c_str());
  ++impl_->pickers_open;
  // Runs a nested loop, in which messages from pages still arrive. The counter around it makes
  // handle queue them, so no second command starts in the middle of this one.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  --impl_->pickers_open;
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  // The calls that arrived meanwhile run now, in order.
  if (impl_->pickers_open == 0) {
    auto waiting = std::move(impl_->queued);
    impl_->queued.clear();
    // Posted rather than run here, so the command that opened the picker can finish first. If one
    // of these calls opens a picker again, the loop stops at it and goes on with the rest
    // afterwards, ahead of calls that came in during that second picker.
    post([impl = impl_.get(), waiting = std::make_shared<std::deque<PendingMessage>>(std::move(waiting))]() mutable {
      while (!waiting->empty()) {
        auto message = std::move(waiting->front());
        waiting->pop_front();
        impl->handle(std::move(message));
      }
    });
  }
  return chosen;
}

}  // namespace launcher::shell::gtk
