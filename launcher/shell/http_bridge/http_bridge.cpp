#include "launcher/shell/http_bridge/http_bridge.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace launcher::shell::http_bridge {

namespace {

constexpr int kMaxRedirects = 20;

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                                   std::tolower(static_cast<unsigned char>(y)); });
}

// Headers libcurl writes itself from the request (or that describe the
// connection, not the request): a page's value would contradict them.
bool managed_by_transport(std::string_view name) {
  for (const std::string_view managed : {"host", "content-length", "connection", "transfer-encoding", "expect",
                                         "keep-alive", "te", "upgrade", "accept-encoding"}) {
    if (same_name(name, managed)) return true;
  }
  return false;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return std::string(text);
}

// One exchange: the status line and headers of the latest response, and
// whether it was handed on (the final one) or is a redirect being skipped.
struct Exchange {
  Receiver& receiver;
  const std::atomic<bool>& stop;
  ResponseHead head;
  bool in_head = true;
  bool redirect = false;  // this response's body is dropped
  bool handed_on = false;
  bool receiver_gone = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx or a redirect): its own status and headers.
    x.head = ResponseHead{};
    x.in_head = true;
    const auto first = line.find(' ');
    if (first != std::string_view::npos) {
      const auto rest = line.substr(first + 1);
      const auto second = rest.find(' ');
      x.head.status = std::strtol(std::string(rest.substr(0, second)).c_str(), nullptr, 10);
      if (second != std::string_view::npos) x.head.status_text = trimmed(rest.substr(second + 1));
    }
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    x.in_head = false;
    if (x.head.status >= 100 && x.head.status < 200) return line.size();
    const bool has_location = std::ranges::any_of(x.head.headers, [](const auto& h) { return same_name(h.first, "location"); });
    x.redirect = has_location && (x.head.status == 301 || x.head.status == 302 || x.head.status == 303 ||
                                  x.head.status == 307 || x.head.status == 308);
    if (!x.redirect) {
      x.handed_on = true;
      x.receiver.head(x.head);
    }
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && x.in_head) {
    x.head.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (x.redirect) return length;
  if (!x.handed_on || !x.receiver.body(std::string_view(data, length))) {
    x.receiver_gone = true;
    return 0;  // ends the transfer with a write error
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.receiver.abandoned()) x.receiver_gone = true;
  return x.stop.load() || x.receiver_gone ? 1 : 0;
}

}  // namespace

void perform(const orvalinde_launcher::HttpScope& scope, const Request& request, Receiver& receiver,
             const std::atomic<bool>& stop, const std::string& extra_ca_file) {
  std::string url = request.url;
  std::string method = request.method;
  bool with_body = !request.body.empty() || (method != "GET" && method != "HEAD");
  for (int hop = 0;; ++hop) {
    if (auto allowed = scope.check(url); !allowed) return receiver.end(allowed.error().message());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return receiver.end(std::string("cannot create an HTTP client"));
    CURL* c = curl.get();
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      if (managed_by_transport(name)) continue;
      if (!with_body && (same_name(name, "content-type"))) continue;
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // Nothing the page did not ask for: no "Expect: 100-continue", no Accept,
    // and no form content type that libcurl would give a body the page sent
    // without one (a server reads a typed body, such as an empty PUT's, as JSON
    // or form data).
    list = curl_slist_append(list, "Expect:");
    if (with_body && std::ranges::none_of(request.headers, [](const auto& h) { return same_name(h.first, "content-type"); }))
      list = curl_slist_append(list, "Content-Type:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    Exchange exchange{receiver, stop, {}};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
    // A proxy's answer to CONNECT is not the server's: handed on, the page's
    // request would be answered twice (its head first with the tunnel's
    // status, and the body raced between the two answers' readers).
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (with_body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (!extra_ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, extra_ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
    const CURLcode rc = curl_easy_perform(c);
    if (exchange.receiver_gone) return receiver.end(std::string("the page stopped reading"));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return receiver.end(std::string("the launcher is closing"));
    if (rc != CURLE_OK) return receiver.end(std::string(curl_easy_strerror(rc)));
    if (exchange.handed_on) return receiver.end(std::nullopt);
    // A redirect: on to where it points, within the scope again.
    if (hop + 1 >= kMaxRedirects) return receiver.end(std::string("too many redirects"));
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return receiver.end(std::string("a redirect without a usable address"));
    url = next;
    const long status = exchange.head.status;
    if (status == 303 ? method != "HEAD" : ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      with_body = false;
    }
  }
}

HttpBridge::HttpBridge(std::string extra_ca_file) : extra_ca_file_(std::move(extra_ca_file)) {}

HttpBridge::~HttpBridge() {
  closing_ = true;
  std::lock_guard lock(lock_);
  for (auto& transfer : transfers_) transfer.thread.join();
}

void HttpBridge::reap() {
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->done) {
      it->thread.join();
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<void, std::string> HttpBridge::start(const orvalinde_launcher::HttpScope& scope, Request request,
                                                   std::shared_ptr<Receiver> receiver) {
  if (auto allowed = scope.check(request.url); !allowed) return std::unexpected(allowed.error().message());
  std::lock_guard lock(lock_);
  reap();
  auto& transfer = transfers_.emplace_back();
  transfer.thread = std::thread([this, &scope, &transfer, request = std::move(request), receiver = std::move(receiver)] {
    perform(scope, request, *receiver, closing_, extra_ca_file_);
    transfer.done = true;
  });
  return {};
}

}  // namespace launcher::shell::http_bridge
