#pragma once
// The pages' HTTP bridge: a page's request, sent by the launcher with
// libcurl on a thread of its own, its answer handed back as it arrives (the
// final response's status line and headers, then the body chunk by chunk).
// The address, and every address a redirect leads to, is checked on the
// page's scope before anything is sent; a refused one fails with the scope's
// text and no connection is made. Redirects are followed as the page's own
// fetch would (at most 20; 303, and 301/302 after a POST, go on as GET).

#include <atomic>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/context/http_scope.hpp"

namespace launcher::shell::http_bridge {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  std::string method = "GET";
  Headers headers;  // as the page set them
  std::string body;
};

struct ResponseHead {
  long status = 0;
  std::string status_text;
  Headers headers;
};

// Where a transfer's answer goes, on the transfer's thread: head() once and
// body() for each chunk, then end(); or end() alone when the transfer failed
// before a response came.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void head(ResponseHead head) = 0;
  // False when nobody reads any more: the transfer stops.
  virtual bool body(std::string_view chunk) = 0;
  // True once nobody waits for the answer (asked while the transfer waits
  // on the network, at least once a second).
  virtual bool abandoned() const { return false; }
  // Nothing when the whole answer came, else what went wrong.
  virtual void end(std::optional<std::string> error) = 0;
};

class HttpBridge {
 public:
  // `extra_ca_file`: authorities trusted besides the system's (empty: none).
  explicit HttpBridge(std::string extra_ca_file = {});
  // Stops every transfer (their receivers hear "the launcher is closing")
  // and waits for their threads.
  ~HttpBridge();
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  // The scope's refusal of the address, or the transfer started. `scope`
  // outlives the bridge.
  std::expected<void, std::string> start(const orvalinde_launcher::HttpScope& scope, Request request,
                                         std::shared_ptr<Receiver> receiver);

 private:
  struct Transfer {
    std::thread thread;
    std::atomic<bool> done = false;
  };
  void reap();

  std::string extra_ca_file_;
  std::atomic<bool> closing_ = false;
  std::mutex lock_;
  std::list<Transfer> transfers_;
};

// One transfer, on the calling thread (the bridge's worker body): follows
// redirects within `scope`, stops as soon as `stop` holds.
void perform(const orvalinde_launcher::HttpScope& scope, const Request& request, Receiver& receiver,
             const std::atomic<bool>& stop, const std::string& extra_ca_file);

}  // namespace launcher::shell::http_bridge
