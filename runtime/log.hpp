#pragma once
// Structured logging: events with level, target (module path), message and
// fields, nested in spans. A Dispatcher filters by level and hands events to
// its sinks. The dispatcher and the current span travel with the thread's
// log Context; work moved to another thread takes the Context along
// (current() on the submitting side, ContextGuard on the running side), so its
// events nest under the submitter's span.
//
// The process-wide default dispatcher is set once at program start-up; tests
// enter a capturing dispatcher with a ContextGuard instead.
//
// Field values are kept as text together with the kind of value they were
// made from, so each output can render them its own way (the agent's file
// quotes texts, the remote records keep them plain).

#include <fmt/format.h>

#include <chrono>
#include <concepts>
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

template <class V>
Field field(std::string name, const V& value) {
  if constexpr (std::same_as<V, bool>) {
    return Field{std::move(name), value ? "true" : "false", FieldKind::Bool, {}};
  } else if constexpr (std::is_integral_v<V> && !std::same_as<V, char>) {
    return Field{std::move(name), fmt::format("{}", value), std::is_signed_v<V> ? FieldKind::Signed : FieldKind::Unsigned, {}};
  } else if constexpr (std::is_floating_point_v<V>) {
    return Field{std::move(name), format_float(static_cast<double>(value)), FieldKind::Float, {}};
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return Field{std::move(name), std::string(std::string_view(value)), FieldKind::Text, {}};
  } else {
    return Field{std::move(name), fmt::format("{}", value), FieldKind::Display, {}};
  }
}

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
  void flush() const;
  const Filter& filter() const { return options_.filter; }
  const std::shared_ptr<SecretMasker>& masker() const { return options_.masker; }

 private:
  static bool level_may_pass(Level level, FilterLevel max) {
    return max != FilterLevel::Off && static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(max);
  }
  DispatcherOptions options_;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

struct SpanNode;

struct Context {
  std::shared_ptr<const Dispatcher> dispatcher;
  std::shared_ptr<SpanNode> span;
};

// The calling thread's context (its dispatcher falls back to the default).
Context current();

// Enters a context on this thread for the guard's lifetime.
class ContextGuard {
 public:
  explicit ContextGuard(Context context);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  Context previous_;
};

// Sets the process default dispatcher; called by program entry points.
void set_default_dispatcher(std::shared_ptr<const Dispatcher> dispatcher);
// Installs the process default dispatcher once: false (and nothing changes)
// when one is already installed.
bool try_install_default_dispatcher(std::shared_ptr<const Dispatcher> dispatcher);

using Loc = std::source_location;
void event(Level level, std::string_view target, std::string message, std::vector<Field> fields = {},
           Loc loc = Loc::current());
inline void trace(std::string_view t, std::string m, std::vector<Field> f = {}, Loc l = Loc::current()) { event(Level::Trace, t, std::move(m), std::move(f), l); }
inline void debug(std::string_view t, std::string m, std::vector<Field> f = {}, Loc l = Loc::current()) { event(Level::Debug, t, std::move(m), std::move(f), l); }
inline void info(std::string_view t, std::string m, std::vector<Field> f = {}, Loc l = Loc::current()) { event(Level::Info, t, std::move(m), std::move(f), l); }
inline void warn(std::string_view t, std::string m, std::vector<Field> f = {}, Loc l = Loc::current()) { event(Level::Warn, t, std::move(m), std::move(f), l); }
inline void error(std::string_view t, std::string m, std::vector<Field> f = {}, Loc l = Loc::current()) { event(Level::Error, t, std::move(m), std::move(f), l); }

// An event from a library's own logging (the bridge): passes the filter of
// the current dispatcher but not the code maximum; nests under the current span.
void bridged_event(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// A scoped span: current on this thread from construction to destruction.
// Spans must be destroyed in reverse order of creation on a thread. A span
// the current dispatcher refuses is not entered at all.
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
