/*
 * Passes a response body from a transfer's thread to the web view through a bounded queue. The
 * transfer calls push and then finish, while the reader calls read and at last close; one mutex
 * guards the whole state and one condition variable wakes both sides. The GObject type below wraps
 * a shared feed as a GInputStream, and closing or freeing that stream closes the feed, which stops
 * the transfer.
 */
#include "launcher/shell/gtk/bridge_stream.hpp"

#include <algorithm>
#include <cstring>

namespace launcher::shell::gtk {

// The limit is tested before the chunk is added, so the queue can pass it by one chunk: with
// 1048575 bytes queued, a push of 16384 still goes in and the next one waits.
bool BodyFeed::push(std::string_view bytes) {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return closed_ || queued_ < kHighWater; });
  if (closed_) return false;
  chunks_.emplace_back(bytes);
  queued_ += bytes.size();
  changed_.notify_all();
  return true;
}

// Chunks still queued are not lost: read hands them out first and reports the end or the error
// only after them.
void BodyFeed::finish(std::optional<std::string> error) {
  std::lock_guard lock(lock_);
  finished_ = true;
  error_ = std::move(error);
  changed_.notify_all();
}

bool BodyFeed::closed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

// Gives the byte count, 0 at the end of a whole body, or -1 with `error` set. The handler is
// connected before lock_ is taken, because GIO calls it at once when the cancellable is already
// cancelled, and it takes the same lock.
gssize BodyFeed::read(void* buffer, std::size_t count, GCancellable* cancellable, GError** error) {
  // A cancelled read must not wait for the network.
  const gulong handler = cancellable == nullptr
                             ? 0
                             : g_cancellable_connect(
                                   cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                                     auto* self = static_cast<BodyFeed*>(data);
                                     // Taking the lock keeps the wake-up from falling between the
                                     // reader's check and its sleep.
                                     std::lock_guard lock(self->lock_);
                                     self->changed_.notify_all();
                                   }),
                                   this, nullptr);
  gssize result = 0;
  {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] {
      return !chunks_.empty() || finished_ || closed_ || (cancellable && g_cancellable_is_cancelled(cancellable));
    });
    if (!chunks_.empty()) {
      auto& front = chunks_.front();
      const std::size_t n = std::min(count, front.size() - offset_);
      std::memcpy(buffer, front.data() + offset_, n);
      offset_ += n;
      queued_ -= n;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
      changed_.notify_all();
      result = static_cast<gssize>(n);
    } else if (closed_ || (cancellable && g_cancellable_is_cancelled(cancellable))) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the read was cancelled");
      result = -1;
    } else if (error_) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, error_->c_str());
      result = -1;
    }
  }
  // Done after lock_ is released: disconnecting waits for a running handler, which may itself be
  // waiting for that lock.
  if (handler != 0) g_cancellable_disconnect(cancellable, handler);
  return result;
}

// Wakes a push that waits for room, which then returns false. Nothing is queued from here on, and
// a second call does no harm.
void BodyFeed::close() {
  std::lock_guard lock(lock_);
  closed_ = true;
  chunks_.clear();
  queued_ = 0;
  changed_.notify_all();
}

}  // namespace launcher::shell::gtk

// The GObject type around a feed.
struct OrvBodyStream {
  // Must stay the first member, as GObject treats a pointer to this struct as one to its parent.
  GInputStream parent;
  // A plain pointer to a shared_ptr, since GObject allocates the struct without running C++
  // constructors or destructors.
  std::shared_ptr<launcher::shell::gtk::BodyFeed>* feed;
};
struct OrvBodyStreamClass {
  GInputStreamClass parent_class;
};

// Defines orv_body_stream_get_type and the parent class pointer, and expects the class_init and
// init functions below under exactly these names.
G_DEFINE_TYPE(OrvBodyStream, orv_body_stream, G_TYPE_INPUT_STREAM)

static gssize orv_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                   GError** error) {
  return (*reinterpret_cast<OrvBodyStream*>(stream)->feed)->read(buffer, count, cancellable, error);
}

static gboolean orv_body_stream_close(GInputStream* stream, GCancellable*, GError**) {
  (*reinterpret_cast<OrvBodyStream*>(stream)->feed)->close();
  return TRUE;
}

static void orv_body_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<OrvBodyStream*>(object);
  // Whoever still feeds it learns that nobody reads any more.
  (*self->feed)->close();
  delete self->feed;
  G_OBJECT_CLASS(orv_body_stream_parent_class)->finalize(object);
}

static void orv_body_stream_class_init(OrvBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orv_body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = orv_body_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = orv_body_stream_close;
}

// body_stream_new sets the feed right after creation. Read, close and finalize use it without a
// check, so streams must be made only there.
static void orv_body_stream_init(OrvBodyStream* self) { self->feed = nullptr; }

namespace launcher::shell::gtk {

GInputStream* body_stream_new(std::shared_ptr<BodyFeed> feed) {
  auto* stream = static_cast<OrvBodyStream*>(g_object_new(orv_body_stream_get_type(), nullptr));
  stream->feed = new std::shared_ptr<BodyFeed>(std::move(feed));
  return G_INPUT_STREAM(stream);
}

}  // namespace launcher::shell::gtk
