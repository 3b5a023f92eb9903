#pragma once
// Structured logging: events with level, target (module path), message and
// fields, nested in spans. A Dispatcher filters by level and hands events to
// its sinks. The dispatcher and the current span travel with the thread's
// log Context; work moved to another thread takes the Context along
// (current() on the submitting side, ContextGuard on the running side), so its
// events nest under the submitter's span. A coroutine task keeps a
// TaskContext of its own that follows it from thread to thread.
//
// The process-wide default dispatcher is set once at program start-up; tests
// enter a capturing dispatcher with a ContextGuard instead.
//
// Field values are kept as text together with the kind of value they were
// made from, so each output can render them its own way (the agent's file
// quotes texts, the remote records keep them plain).

#include <fmt/format.h>

#include <chrono>
#include <atomic>
#include <concepts>
#include <initializer_list>
#include <iterator>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/log_filter.hpp"
#include "runtime/log_secrets.hpp"

namespace runtime::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
std::string_view level_name(Level level);
// Parses "trace", "debug", "info", "warn", "error" (case-insensitive).
std::optional<Level> parse_level(std::string_view text);

// What a field's text was made from.
enum class FieldKind : std::uint8_t {
  Display,   // a value written by its display form
  Text,      // a string
  Bool,
  Signed,
  Unsigned,
  Float,     // shortest positional decimal ("1", "0.1", "NaN", "inf")
  Bytes,     // "[0a ff]"
  Error,     // the error's display text; `sources` holds its causes' texts
};

struct Field {
  Field() = default;
  Field(std::string n, std::string v, FieldKind k = FieldKind::Display, std::vector<std::string> s = {})
      : name(std::move(n)), value(std::move(v)), kind(k), sources(std::move(s)) {}

  std::string name;
  std::string value;
  FieldKind kind = FieldKind::Display;
  std::vector<std::string> sources;  // FieldKind::Error only
};

std::string format_float(double value);
std::string format_bytes(std::span<const std::uint8_t> bytes);

namespace detail {
template <class V>
void render_value(const void* value, std::string& out) {
  const V& v = *static_cast<const V*>(value);
  if constexpr (std::same_as<V, bool>) {
    out.assign(v ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<V>) {
    out = format_float(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view> && !(std::is_integral_v<V> && !std::same_as<V, char>)) {
    out.assign(std::string_view(v));
  } else {
    out.clear();
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

template <class V>
constexpr FieldKind kind_of() {
  if constexpr (std::same_as<V, bool>) {
    return FieldKind::Bool;
  } else if constexpr (std::is_integral_v<V> && !std::same_as<V, char>) {
    return std::is_signed_v<V> ? FieldKind::Signed : FieldKind::Unsigned;
  } else if constexpr (std::is_floating_point_v<V>) {
    return FieldKind::Float;
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return FieldKind::Text;
  } else {
    return FieldKind::Display;
  }
}
}  // namespace detail

// A field as handed to an event or a span: it refers to the caller's name and
// value, which are only formatted once the event passes the filter. Meant to
// be used within the call it is made for; converts to a Field where one is kept.
class FieldArg {
 public:
  // A whole field (kept by reference).
  FieldArg(const Field& field) : value_(&field), kind_(field.kind) {}  // NOLINT(google-explicit-constructor)
  // A name and a ready text, as Field{name, value[, kind]} makes them.
  FieldArg(std::string_view name, std::string_view text, FieldKind kind = FieldKind::Display)
      : name_(name), text_(text), kind_(kind) {}
  // What field() makes: the value is rendered by its type.
  struct Typed {};
  template <class V>
  FieldArg(Typed, std::string_view name, const V& value)
      : name_(name), value_(&value), render_(&detail::render_value<V>), kind_(detail::kind_of<V>()) {}

  operator Field() const {  // NOLINT(google-explicit-constructor)
    Field f;
    assign_to(f);
    return f;
  }
  // Writes this field into `out`, reusing its storage.
  void assign_to(Field& out) const;

 private:
  using Render = void (*)(const void*, std::string&);
  std::string_view name_;
  std::string_view text_;
  const void* value_ = nullptr;  // a value for render_, or a whole Field, or null (text_)
  Render render_ = nullptr;
  FieldKind kind_ = FieldKind::Display;
};

template <class V>
FieldArg field(std::string_view name, const V& value) {
  return FieldArg(FieldArg::Typed{}, name, value);
}

// The fields of one event or span: a braced list of fields or a vector of
// them, both only read during the call.
class Fields {
 public:
  Fields() = default;
  Fields(std::initializer_list<FieldArg> list) : list_(list) {}  // NOLINT(google-explicit-constructor)
  Fields(const std::vector<Field>& fields) : vector_(&fields) {}  // NOLINT(google-explicit-constructor)

  std::size_t size() const { return vector_ ? vector_->size() : list_.size(); }
  // Makes `out` hold these fields, reusing its elements' storage.
  void assign_to(std::vector<Field>& out) const;

 private:
  std::initializer_list<FieldArg> list_{};
  const std::vector<Field>* vector_ = nullptr;
};

// A value written by its display form (not quoted in the agent's file).
template <class V>
Field display_field(std::string name, const V& value) {
  return Field{std::move(name), fmt::format("{}", value), FieldKind::Display, {}};
}
Field bytes_field(std::string name, std::span<const std::uint8_t> bytes);
// An error: its display text and the texts of its causes, outermost first.
Field error_field(std::string name, std::string message, std::vector<std::string> sources = {});

struct SpanRecord {
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanRecord> spans;  // outermost first
  std::chrono::system_clock::time_point time{};
  // Origin in the source, when known (empty / 0 otherwise).
  std::string_view file;
  std::uint32_t line = 0;

  // The value of a field of the event, if present.
  std::optional<std::string> field_value(std::string_view name) const;
  bool in_span(std::string_view span_name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
  virtual void flush() {}
  // A sink that records spans as they are entered (a developer log that
  // shows the spans no event was logged in) says so; it is then handed each
  // span the filter lets in, as an event without a message whose span stack
  // ends with that span.
  virtual bool wants_span_entries() const { return false; }
  virtual void span_entered(const Event&) {}
};

// Filters events and spans and fans events out to its sinks, in order.
// Thread-safe; immutable after construction except for the masker's secrets.
struct DispatcherOptions {
  Filter filter;
  // Events and spans of our own code (event(), Span) above this level never
  // pass, whatever the filter says; records from the library bridge are not
  // bound by it.
  Level code_max_verbosity = Level::Trace;
  std::shared_ptr<SecretMasker> masker;  // may be null
};

class Dispatcher {
 public:
  Dispatcher(Level min_level, std::vector<std::shared_ptr<Sink>> sinks)
      : Dispatcher(DispatcherOptions{Filter::at_least(min_level), Level::Trace, nullptr}, std::move(sinks)) {}
  Dispatcher(DispatcherOptions options, std::vector<std::shared_ptr<Sink>> sinks);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Cheap check before an event is built (level only).
  bool enabled(Level level) const { return level_may_pass(level, options_.filter.max_level()); }
  bool enabled(Level level, std::string_view target) const { return options_.filter.enabled(level, target); }
  // The same for our own code's events and spans (adds the code maximum).
  bool code_enabled(Level level, std::string_view target) const {
    return level >= options_.code_max_verbosity && enabled(level, target);
  }
  // Masks secrets and hands the event to every sink when the filter lets it through.
  void dispatch(const Event& event) const;
  // The same for an event the caller owns and no longer needs: masks it in place.
  void dispatch_in_place(Event& event) const;
  void flush() const;
  // Hands a span just entered to the sinks that record spans.
  bool has_span_sinks() const { return !span_sinks_.empty(); }
  void span_entered(const Event& span) const;
  const Filter& filter() const { return options_.filter; }
  const std::shared_ptr<SecretMasker>& masker() const { return options_.masker; }

 private:
  static bool level_may_pass(Level level, FilterLevel max) {
    return max != FilterLevel::Off && static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(max);
  }
  DispatcherOptions options_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  std::vector<Sink*> span_sinks_;
};

struct SpanNode;

struct Context {
  std::shared_ptr<const Dispatcher> dispatcher;
  std::shared_ptr<SpanNode> span;
};

// The calling thread's context (its dispatcher falls back to the default).
Context current();

// The log context of one asynchronous task (a coroutine chain started with
// runtime::async::co_spawn). A coroutine moves between threads and shares
// them with other tasks, so the spans it opens cannot stay on a thread: the
// task keeps its own context, and every piece of the task's work runs inside
// a Scope that loads it into the running thread. A span opened or closed
// inside a task updates the task's context at once, not when the piece
// returns: a coroutine's next piece may start on another thread while the
// piece that suspended is still on its way out, and a closure the task posts
// beside itself (a timer on a strand of its executor) may run meanwhile;
// neither then sees or puts back an old span stack. Thread-safe.
class TaskContext {
 public:
  explicit TaskContext(Context initial) : context_(std::move(initial)) {}
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  // The task's context as last stored.
  Context snapshot() const;

  class Scope {
   public:
    explicit Scope(TaskContext& task);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TaskContext& task_;
    bool entered_ = false;
    TaskContext* previous_task_ = nullptr;
    Context previous_;
  };

 private:
  friend class Span;
  // The span a Span just made current (or current again) on this thread.
  void set_span(std::shared_ptr<SpanNode> span);

  mutable std::mutex mutex_;
  Context context_;
};

// Enters a context on this thread for the guard's lifetime (outside any
// task: spans opened under it are not the task's).
class ContextGuard {
 public:
  explicit ContextGuard(Context context);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  Context previous_;
  TaskContext* previous_task_ = nullptr;
};

// Sets the process default dispatcher; called by program entry points.
void set_default_dispatcher(std::shared_ptr<const Dispatcher> dispatcher);
// Installs the process default dispatcher once: false (and nothing changes)
// when one is already installed.
bool try_install_default_dispatcher(std::shared_ptr<const Dispatcher> dispatcher);

namespace detail {
// The calling thread's dispatcher (raw mirror of its Context) and the
// process default; read before anything of an event is built.
extern constinit thread_local const Dispatcher* thread_dispatcher;
extern constinit std::atomic<const Dispatcher*> default_dispatcher;
inline bool may_pass(Level level) {
  const Dispatcher* d = thread_dispatcher;
  if (d == nullptr) d = default_dispatcher.load(std::memory_order_acquire);
  return d != nullptr && d->enabled(level);
}
void event_slow(Level level, std::string_view target, std::string_view message, const Fields& fields, const std::source_location& loc);
}  // namespace detail

using Loc = std::source_location;
inline void event(Level level, std::string_view target, std::string_view message, Fields fields = {}, Loc loc = Loc::current()) {
  if (detail::may_pass(level)) detail::event_slow(level, target, message, fields, loc);
}
inline void trace(std::string_view t, std::string_view m, Fields f = {}, Loc l = Loc::current()) { event(Level::Trace, t, m, f, l); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}, Loc l = Loc::current()) { event(Level::Debug, t, m, f, l); }
inline void info(std::string_view t, std::string_view m, Fields f = {}, Loc l = Loc::current()) { event(Level::Info, t, m, f, l); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}, Loc l = Loc::current()) { event(Level::Warn, t, m, f, l); }
inline void error(std::string_view t, std::string_view m, Fields f = {}, Loc l = Loc::current()) { event(Level::Error, t, m, f, l); }

// An event from a library's own logging (the bridge): passes the filter of
// the current dispatcher but not the code maximum; nests under the current span.
void bridged_event(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// A scoped span: current on this thread (or, inside a task, on the task)
// from construction to destruction. Spans must be destroyed in reverse order
// of creation within their thread or task. A span the current dispatcher
// refuses is not entered at all.
class Span {
 public:
  Span(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Adds or replaces a field after creation.
  void record(Field field);

 private:
  std::shared_ptr<SpanNode> node_;
  std::shared_ptr<SpanNode> previous_;
};

// Keeps every event in memory; for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> find(std::string_view message) const;
  bool contains(std::string_view message) const { return !find(message).empty(); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Enters a dispatcher with one CaptureSink (all levels) on this thread.
class CaptureScope {
 public:
  CaptureScope();
  CaptureSink& sink() { return *sink_; }
  const Context& context() const { return context_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  Context context_;
  ContextGuard guard_;
};

// Writes events through spdlog as "LEVEL target: span{fields}: message field=value".
class SpdlogSink final : public Sink {
 public:
  // `logger_name` must be unique per process.
  static std::shared_ptr<SpdlogSink> standard_error(const std::string& logger_name, bool colour);
  explicit SpdlogSink(std::shared_ptr<void> logger);
  void write(const Event& event) override;
  void flush() override;

  static std::string format_line(const Event& event);

 private:
  std::shared_ptr<void> logger_;  // spdlog::logger, kept opaque to keep spdlog out of this header
};

}  // namespace runtime::log
