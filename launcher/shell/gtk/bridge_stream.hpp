#pragma once
// The body of a bridged response as the web view reads it: a GInputStream
// fed from the transfer's thread. The feed holds at most about a megabyte
// (the transfer waits while the page is slower), and tells the transfer once
// the web view closed the stream (the page aborted or went away). An error
// after the head fails the page's read instead of ending the body early.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

namespace launcher::shell::gtk {

class BodyFeed {
 public:
  // Transfer side. Waits while the feed is full; false once the reader closed it.
  bool push(std::string_view bytes);
  // The end of the body: nothing when it is whole, else the error the read gives.
  void finish(std::optional<std::string> error);
  bool closed() const;

  // Reader side (the stream's read and close, on GIO's threads).
  gssize read(void* buffer, std::size_t count, GCancellable* cancellable, GError** error);
  void close();

 private:
  static constexpr std::size_t kHighWater = 1u << 20;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::size_t offset_ = 0;  // into chunks_.front()
  std::size_t queued_ = 0;
  bool finished_ = false;
  std::optional<std::string> error_;
  bool closed_ = false;
};

// A new stream reading `feed` (full reference: the caller unrefs it).
GInputStream* body_stream_new(std::shared_ptr<BodyFeed> feed);

}  // namespace launcher::shell::gtk
