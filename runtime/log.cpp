/*
 * Carries log events from calling code to sinks, with the stack of open spans attached. An event
 * goes to the thread's dispatcher or else the process default, is filtered by level and target, is
 * built in a reusable per-thread buffer, and is masked if a masker is active before the sinks
 * receive it. Spans form a parent-linked chain whose leaf sits in the thread's context. Context
 * guards and task scopes swap that context in and put the old one back, so they must end on the
 * same thread in reverse order.
 */
#include "runtime/log.hpp"
#include "runtime/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace runtime::log {

// One span of the chain. A child owns its parent, so the path to the root stays readable while any
// descendant lives. The mutex guards record, which Span::record may change while another thread
// copies the stack; parent is set before the node is shared and needs no lock.
struct SpanNode {
  std::shared_ptr<SpanNode> parent;
  mutable std::mutex mutex;
  SpanRecord record;
};

namespace detail {
// Borrowed from the dispatcher that tls_context owns. Code that swaps the context must refresh
// this pointer as well, or events would go to the wrong dispatcher. Null means the process default
// applies.
constinit thread_local const Dispatcher* thread_dispatcher = nullptr;
constinit std::atomic<const Dispatcher*> default_dispatcher{nullptr};
}  // namespace detail

namespace {

struct DefaultHolder {
  std::mutex mutex;
  // Every dispatcher ever made the default: events read the default through a
  // plain pointer, so none is freed while the process runs.
  std::vector<std::shared_ptr<const Dispatcher>> kept;
  // The owning form of the current default, for current(), which hands out a shared pointer.
  std::shared_ptr<const Dispatcher> dispatcher;
  bool installed = false;  // set by try_install_default_dispatcher
};

DefaultHolder& default_holder() {
  static DefaultHolder holder;
  return holder;
}

std::shared_ptr<const Dispatcher> default_dispatcher() {
  auto& h = default_holder();
  std::lock_guard lock(h.mutex);
  return h.dispatcher;
}

// Caller holds the holder's lock.
void publish_default(DefaultHolder& h, std::shared_ptr<const Dispatcher> dispatcher) {
  // The dispatcher is kept before its pointer is published, so readers never see an unowned one.
  // The search stops the list growing when the same dispatchers are set repeatedly. Null is not
  // kept and clears the default.
  if (dispatcher && std::ranges::find(h.kept, dispatcher) == h.kept.end()) h.kept.push_back(dispatcher);
  // Pairs with the acquire load in current_dispatcher(): a thread that sees the pointer also sees
  // the finished dispatcher.
  detail::default_dispatcher.store(dispatcher.get(), std::memory_order_release);
  h.dispatcher = std::move(dispatcher);
}

thread_local Context tls_context;
// The task whose piece this thread runs (see TaskContext::Scope), if any.
constinit thread_local TaskContext* tls_task = nullptr;

const Dispatcher* current_dispatcher() {
  const Dispatcher* d = detail::thread_dispatcher;
  return d != nullptr ? d : detail::default_dispatcher.load(std::memory_order_acquire);
}

// Copies the span stack above `leaf` into `out` (outermost first), reusing
// the storage `out` already holds.
void fill_span_stack(std::vector<SpanRecord>& out, const SpanNode* leaf) {
  // The chain can only be walked from leaf to root, so a first pass counts it and the second fills
  // from the back: with three spans the leaf lands in out[2] and the outermost in out[0].
  std::size_t depth = 0;
  for (auto* n = leaf; n != nullptr; n = n->parent.get()) ++depth;
  out.resize(depth);
  std::size_t i = depth;
  for (auto* n = leaf; n != nullptr; n = n->parent.get()) {
    auto& to = out[--i];
    // Locks are held one node at a time, never nested, so the copy is consistent per span but not
    // across the whole stack.
    std::lock_guard lock(n->mutex);
    to.level = n->record.level;
    to.target.assign(n->record.target);
    to.name.assign(n->record.name);
    to.fields = n->record.fields;
  }
}

// Rewrites the event in place, so the caller must own it. Covers the message, field values and
// error sources, for the event and its spans; names and targets stay as they are.
void mask_event(const SecretMasker& m, Event& event) {
  m.mask(event.message);
  for (auto& f : event.fields) {
    m.mask(f.value);
    for (auto& s : f.sources) m.mask(s);
  }
  for (auto& span : event.spans) {
    for (auto& f : span.fields) {
      m.mask(f.value);
      for (auto& s : f.sources) m.mask(s);
    }
  }
}

// One reusable event per thread, so an event that passes allocates nothing
// once the thread has logged a few; `busy` covers a sink that logs itself.
// After the thread's storage is torn down (a destructor that logs while the
// thread or the process ends), events are built on the stack instead.
constinit thread_local bool tls_scratch_gone = false;
struct EventScratch {
  EventScratch() = default;
  EventScratch(const EventScratch&) = delete;
  EventScratch& operator=(const EventScratch&) = delete;
  // The flag is a plain bool with no destructor, so emit() can still read it after the scratch
  // event is gone.
  ~EventScratch() { tls_scratch_gone = true; }
  Event event;
  bool busy = false;
};
thread_local EventScratch tls_scratch;

// A reused event still holds the previous one's contents. Any member added to Event has to be set
// here too, or it would carry over into the next event.
void build_and_dispatch(const Dispatcher& dispatcher, Event& e, Level level, std::string_view target,
                        std::string_view message, const Fields& fields, std::string_view file, std::uint32_t line) {
  e.level = level;
  e.target.assign(target);
  e.message.assign(message);
  fields.assign_to(e.fields);
  fill_span_stack(e.spans, tls_context.span.get());
  e.time = std::chrono::system_clock::now();
  e.file = file;
  e.line = line;
  dispatcher.dispatch_in_place(e);
}

void emit(const Dispatcher& dispatcher, Level level, std::string_view target, std::string_view message,
          const Fields& fields, std::string_view file, std::uint32_t line) {
  // The order matters: tls_scratch may be read only once the first flag shows that it still
  // exists.
  if (tls_scratch_gone || tls_scratch.busy) {
    Event e;
    build_and_dispatch(dispatcher, e, level, target, message, fields, file, line);
    return;
  }
  auto& scratch = tls_scratch;
  // A sink that logs during this dispatch now takes the branch above instead of overwriting the
  // event being written.
  scratch.busy = true;
  build_and_dispatch(dispatcher, scratch.event, level, target, message, fields, file, line);
  scratch.busy = false;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

// Ignores case and accepts "WARNING" for Warn, but does not trim: " info" yields no level.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii::lower(text);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation writes every place out: the largest double has 309 digits and 5e-324 takes 326
  // characters, so 400 is enough. The shortest exact form is used, so 0.1 stays "0.1" and 1.0
  // becomes "1".
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Bytes 0x01 and 0xff give "[01 ff]"; an empty span gives "[]".
std::string format_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += ']';
  return out;
}

Field bytes_field(std::string name, std::span<const std::uint8_t> bytes) {
  return Field{std::move(name), format_bytes(bytes), FieldKind::Bytes, {}};
}

// The argument takes one of three forms. With render_ set, value_ is the object to render; with
// value_ alone, it points to a complete Field that is copied whole; otherwise text_ is the value.
// The output slot may be left from an earlier event, which is why the other two forms clear its
// sources.
void FieldArg::assign_to(Field& out) const {
  if (render_ != nullptr) {
    out.name.assign(name_);
    render_(value_, out.value);
    out.kind = kind_;
    out.sources.clear();
  } else if (value_ != nullptr) {
    out = *static_cast<const Field*>(value_);
  } else {
    out.name.assign(name_);
    out.value.assign(text_);
    out.kind = kind_;
    out.sources.clear();
  }
}

void Fields::assign_to(std::vector<Field>& out) const {
  if (vector_ != nullptr) {
    out = *vector_;
    return;
  }
  // Resizing rather than clearing keeps the surviving slots' strings, so their storage is reused.
  out.resize(list_.size());
  std::size_t i = 0;
  for (const auto& f : list_) f.assign_to(out[i++]);
}

Field error_field(std::string name, std::string message, std::vector<std::string> sources) {
  return Field{std::move(name), std::move(message), FieldKind::Error, std::move(sources)};
}

// The first field wins when a name occurs twice.
std::optional<std::string> Event::field_value(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

bool Event::in_span(std::string_view span_name) const {
  return std::any_of(spans.begin(), spans.end(), [&](const SpanRecord& s) { return s.name == span_name; });
}

Dispatcher::Dispatcher(DispatcherOptions options, std::vector<std::shared_ptr<Sink>> sinks)
    : options_(std::move(options)), sinks_(std::move(sinks)) {
  for (const auto& sink : sinks_) {
    // Each sink is asked once, here; a later change in its answer has no effect. The raw pointers
    // rely on sinks_ owning the same objects.
    if (sink->wants_span_entries()) span_sinks_.push_back(sink.get());
  }
}

// Does not filter: the Span constructor has already checked the level and target.
void Dispatcher::span_entered(const Event& span) const {
  if (options_.masker && options_.masker->active()) {
    Event masked = span;
    mask_event(*options_.masker, masked);
    for (auto* sink : span_sinks_) sink->span_entered(masked);
    return;
  }
  for (auto* sink : span_sinks_) sink->span_entered(span);
}

void Dispatcher::dispatch(const Event& event) const {
  if (!enabled(event.level, event.target)) return;
  if (options_.masker && options_.masker->active()) {
    // The caller's event is const, so masking needs a copy; dispatch_in_place avoids that cost.
    Event masked = event;
    mask_event(*options_.masker, masked);
    for (const auto& sink : sinks_) sink->write(masked);
    return;
  }
  for (const auto& sink : sinks_) sink->write(event);
}

// Leaves the event masked when a masker is active, so pass only one that nobody reads unmasked
// afterwards.
void Dispatcher::dispatch_in_place(Event& event) const {
  if (!enabled(event.level, event.target)) return;
  if (options_.masker && options_.masker->active()) mask_event(*options_.masker, event);
  for (const auto& sink : sinks_) sink->write(event);
}

void Dispatcher::flush() const {
  for (const auto& sink : sinks_) sink->flush();
}

Context current() {
  Context c = tls_context;
  // Pins today's default into the copy, so work that carries this context keeps it even if the
  // default changes later.
  if (!c.dispatcher) c.dispatcher = default_dispatcher();
  return c;
}

ContextGuard::ContextGuard(Context context) : previous_(tls_context), previous_task_(tls_task) {
  tls_context = std::move(context);
  // Spans opened under the guard must not be written into the task that was running, whose context
  // is a different one.
  tls_task = nullptr;
  // Read from tls_context because the parameter has been moved from.
  detail::thread_dispatcher = tls_context.dispatcher.get();
}
ContextGuard::~ContextGuard() {
  tls_context = std::move(previous_);
  tls_task = previous_task_;
  detail::thread_dispatcher = tls_context.dispatcher.get();
}

void TaskContext::set_span(std::shared_ptr<SpanNode> span) {
  std::lock_guard lock(mutex_);
  context_.span = std::move(span);
}

Context TaskContext::snapshot() const {
  std::lock_guard lock(mutex_);
  return context_;
}

// The task's context is copied in; nothing is stored back when the piece
// returns (its spans already updated the task). A piece that runs inline
// inside another piece of the same task (asio dispatches a task's own work
// inline) keeps what the thread holds.
TaskContext::Scope::Scope(TaskContext& task) : task_(task) {
  // entered_ stays false here, which tells the destructor to restore nothing.
  if (tls_task == &task) return;
  entered_ = true;
  previous_task_ = tls_task;
  previous_ = std::move(tls_context);
  {
    std::lock_guard lock(task_.mutex_);
    tls_context = task_.context_;
  }
  tls_task = &task;
  detail::thread_dispatcher = tls_context.dispatcher.get();
}

TaskContext::Scope::~Scope() {
  if (!entered_) return;
  tls_context = std::move(previous_);
  tls_task = previous_task_;
  detail::thread_dispatcher = tls_context.dispatcher.get();
}

// Does not mark the default as installed, so a later try_install_default_dispatcher still succeeds
// and replaces it.
void set_default_dispatcher(std::shared_ptr<const Dispatcher> dispatcher) {
  auto& h = default_holder();
  std::lock_guard lock(h.mutex);
  publish_default(h, std::move(dispatcher));
}

// Only the first call takes effect. The flag is tested and set under one lock, so of two racing
// callers exactly one gets true.
bool try_install_default_dispatcher(std::shared_ptr<const Dispatcher> dispatcher) {
  auto& h = default_holder();
  std::lock_guard lock(h.mutex);
  if (h.installed) return false;
  h.installed = true;
  publish_default(h, std::move(dispatcher));
  return true;
}

namespace detail {
void event_slow(Level level, std::string_view target, std::string_view message, const Fields& fields,
                const std::source_location& loc) {
  const Dispatcher* dispatcher = current_dispatcher();
  // Code events pass two filters: code_enabled here and enabled in dispatch_in_place.
  if (dispatcher == nullptr || !dispatcher->code_enabled(level, target)) return;
  emit(*dispatcher, level, target, message, fields, loc.file_name(), loc.line());
}
}  // namespace detail

void bridged_event(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  const Dispatcher* dispatcher = current_dispatcher();
  if (dispatcher == nullptr || !dispatcher->enabled(level, target)) return;
  emit(*dispatcher, level, target, message, Fields(fields), {}, 0);
}

Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields) {
  const Dispatcher* dispatcher = current_dispatcher();
  // A filtered span leaves node_ empty, which turns record() and the destructor into no-ops. With
  // no dispatcher at all the span is still tracked, so events sent to one installed later can show
  // it.
  if (dispatcher && !dispatcher->code_enabled(level, target)) return;
  node_ = std::make_shared<SpanNode>();
  previous_ = tls_context.span;
  node_->parent = previous_;
  node_->record = SpanRecord{level, std::string(target), std::move(name), std::move(fields)};
  tls_context.span = node_;
  // The task's next piece may run on another thread and loads its context from the task, so the
  // new span has to be stored there too.
  if (tls_task != nullptr) tls_task->set_span(node_);
  if (dispatcher != nullptr && dispatcher->has_span_sinks()) {
    Event entered;
    entered.level = level;
    entered.target.assign(target);
    // The new span is the last entry of the stack; its fields travel there and the event's own
    // message stays empty.
    fill_span_stack(entered.spans, node_.get());
    entered.time = std::chrono::system_clock::now();
    dispatcher->span_entered(entered);
  }
}

Span::~Span() {
  // Only where this span is the current one: a span left on another thread
  // (a coroutine that moved without a task context) must not replace that
  // thread's stack with ours.
  if (!node_ || tls_context.span != node_) return;
  tls_context.span = std::move(previous_);
  // Without this the task's next piece would start inside a span that has ended.
  if (tls_task != nullptr) tls_task->set_span(tls_context.span);
}

// Setting a name again replaces the value at its original position: recording status 1, then 2
// leaves a single status of 2. Events already built hold their own copies and do not change.
void Span::record(Field f) {
  if (!node_) return;
  std::lock_guard lock(node_->mutex);
  for (auto& existing : node_->record.fields) {
    if (existing.name == f.name) {
      existing.value = std::move(f.value);
      return;
    }
  }
  node_->record.fields.push_back(std::move(f));
}

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  // Stores a copy, since the caller reuses its event for the next message.
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Captures this thread's events from Trace up while the scope lives. The context starts with no
// span, so spans opened outside do not appear on captured events. context_ is built from sink_ and
// guard_ from context_, so the members have to be declared in that order.
CaptureScope::CaptureScope()
    : sink_(std::make_shared<CaptureSink>()),
      context_{std::make_shared<Dispatcher>(Level::Trace, std::vector<std::shared_ptr<Sink>>{sink_}), nullptr},
      guard_(context_) {}

}  // namespace runtime::log
