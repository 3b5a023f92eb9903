#include "launcher/shell/gtk/bridge_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace launcher::shell::gtk {

BodyFeed::~BodyFeed() {
  if (reader_context_ != nullptr) g_main_context_unref(reader_context_);
}

void BodyFeed::wake_on_change(GMainContext* context) {
  std::lock_guard lock(lock_);
  if (reader_context_ == nullptr) reader_context_ = g_main_context_ref(context);
}

void BodyFeed::wake(bool reader_waiting) const {
  if (!reader_waiting) return;
  GMainContext* context = nullptr;
  {
    std::lock_guard lock(lock_);
    if (reader_context_ != nullptr) context = g_main_context_ref(reader_context_);
  }
  if (context == nullptr) return;
  g_main_context_wakeup(context);
  g_main_context_unref(context);
}

bool BodyFeed::push(std::string_view bytes) {
  bool waiting = false;
  {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return closed_ || queued_ < kHighWater; });
    if (closed_) return false;
    chunks_.emplace_back(bytes);
    queued_ += bytes.size();
    changed_.notify_all();
    waiting = std::exchange(reader_waiting_, false);
  }
  wake(waiting);
  return true;
}

void BodyFeed::finish(std::optional<std::string> error) {
  bool waiting = false;
  {
    std::lock_guard lock(lock_);
    finished_ = true;
    error_ = std::move(error);
    changed_.notify_all();
    waiting = std::exchange(reader_waiting_, false);
  }
  wake(waiting);
}

bool BodyFeed::closed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

bool BodyFeed::take_locked(void* buffer, std::size_t count, bool cancelled, gssize& result, GError** error) {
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
  } else if (closed_ || cancelled) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the read was cancelled");
    result = -1;
  } else if (finished_) {
    if (error_) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, error_->c_str());
      result = -1;
    } else {
      result = 0;
    }
  } else {
    return false;
  }
  return true;
}

gssize BodyFeed::read(void* buffer, std::size_t count, GCancellable* cancellable, GError** error) {
  // A cancelled read must not wait for the network.
  const gulong handler = cancellable == nullptr
                             ? 0
                             : g_cancellable_connect(
                                   cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                                     auto* self = static_cast<BodyFeed*>(data);
                                     std::lock_guard lock(self->lock_);
                                     self->changed_.notify_all();
                                   }),
                                   this, nullptr);
  gssize result = 0;
  {
    std::unique_lock lock(lock_);
    const auto cancelled = [&] { return cancellable != nullptr && g_cancellable_is_cancelled(cancellable); };
    changed_.wait(lock, [&] { return readable_locked() || cancelled(); });
    take_locked(buffer, count, cancelled(), result, error);
  }
  if (handler != 0) g_cancellable_disconnect(cancellable, handler);
  return result;
}

bool BodyFeed::readable() const {
  std::lock_guard lock(lock_);
  return readable_locked();
}

gssize BodyFeed::read_nonblocking(void* buffer, std::size_t count, GError** error) {
  std::lock_guard lock(lock_);
  gssize result = 0;
  if (take_locked(buffer, count, false, result, error)) return result;
  reader_waiting_ = true;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "no bytes yet");
  return -1;
}

void BodyFeed::close() {
  bool waiting = false;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    chunks_.clear();
    queued_ = 0;
    changed_.notify_all();
    waiting = std::exchange(reader_waiting_, false);
  }
  wake(waiting);
}

}  // namespace launcher::shell::gtk

// The GObject type around a feed.
struct OrvBodyStream {
  GInputStream parent;
  std::shared_ptr<launcher::shell::gtk::BodyFeed>* feed;
};
struct OrvBodyStreamClass {
  GInputStreamClass parent_class;
};

static void orv_body_stream_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(OrvBodyStream, orv_body_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, orv_body_stream_pollable_init))

static gboolean orv_body_stream_is_readable(GPollableInputStream* stream) {
  return (*reinterpret_cast<OrvBodyStream*>(stream)->feed)->readable();
}

static gssize orv_body_stream_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  return (*reinterpret_cast<OrvBodyStream*>(stream)->feed)->read_nonblocking(buffer, count, error);
}

// Ready while its feed is readable: looked at on every iteration of the
// reader's context, which the feed wakes on each change.
struct FeedSource {
  GSource source;
  std::shared_ptr<launcher::shell::gtk::BodyFeed>* feed;
};

static GSourceFuncs feed_source_funcs = {
    [](GSource* source, gint* timeout) -> gboolean {
      *timeout = -1;
      return (*reinterpret_cast<FeedSource*>(source)->feed)->readable();
    },
    [](GSource* source) -> gboolean { return (*reinterpret_cast<FeedSource*>(source)->feed)->readable(); },
    // The pollable source around it reads; this one only makes it ready.
    [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
    [](GSource* source) { delete reinterpret_cast<FeedSource*>(source)->feed; },
    nullptr,
    nullptr,
};

static GSource* orv_body_stream_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  const auto& feed = *reinterpret_cast<OrvBodyStream*>(stream)->feed;
  GMainContext* context = g_main_context_ref_thread_default();
  feed->wake_on_change(context);
  g_main_context_unref(context);
  GSource* child = g_source_new(&feed_source_funcs, sizeof(FeedSource));
  reinterpret_cast<FeedSource*>(child)->feed = new std::shared_ptr<launcher::shell::gtk::BodyFeed>(feed);
  GSource* source = g_pollable_source_new_full(stream, child, cancellable);
  g_source_unref(child);
  return source;
}

static void orv_body_stream_pollable_init(GPollableInputStreamInterface* iface) {
  iface->is_readable = orv_body_stream_is_readable;
  iface->read_nonblocking = orv_body_stream_read_nonblocking;
  iface->create_source = orv_body_stream_create_source;
}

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

static void orv_body_stream_init(OrvBodyStream* self) { self->feed = nullptr; }

namespace launcher::shell::gtk {

GInputStream* body_stream_new(std::shared_ptr<BodyFeed> feed) {
  auto* stream = static_cast<OrvBodyStream*>(g_object_new(orv_body_stream_get_type(), nullptr));
  stream->feed = new std::shared_ptr<BodyFeed>(std::move(feed));
  return G_INPUT_STREAM(stream);
}

}  // namespace launcher::shell::gtk
