#pragma once
// The body of a bridged response as the web view reads it: a GInputStream
// fed from the transfer's thread. The feed holds at most about a megabyte
// (the transfer waits while the page is slower), and tells the transfer once
// the web view closed the stream (the page aborted or went away). An error
// after the head fails the page's read instead of ending the body early.
//
// The stream is pollable: the web view reads it asynchronously in small
// pieces, and a stream that can only block has each of those reads run on a
// worker thread and handed back. Pollable, a read with bytes queued is
// served on the window thread at once, and one that finds nothing waits on
// a source the feed makes ready when bytes, the end or a close arrive.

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
  // Without waiting: whether a read would return now, and that read
  // (G_IO_ERROR_WOULD_BLOCK when it would wait).
  bool readable() const;
  gssize read_nonblocking(void* buffer, std::size_t count, GError** error);
  // The reader's main context, woken (from whichever thread) whenever the
  // feed may have turned readable; its sources then look at readable().
  void wake_on_change(GMainContext* context);
  ~BodyFeed();

 private:
  static constexpr std::size_t kHighWater = 1u << 20;
  // Under the lock: the read the queue allows now (false when it would wait).
  bool take_locked(void* buffer, std::size_t count, bool cancelled, gssize& result, GError** error);
  bool readable_locked() const { return !chunks_.empty() || finished_ || closed_; }
  // After a change, outside the lock, when a read waits: wakes its context.
  void wake(bool reader_waiting) const;
  GMainContext* reader_context_ = nullptr;  // a reference, once a read waited
  bool reader_waiting_ = false;             // a non-blocking read found nothing since the last change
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
