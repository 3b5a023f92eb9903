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

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
std::string_view level_name(Level level);
// Parses "trace", "debug", "info", "warn", "error" (case-insensitive).
std::optional<Level> parse_level(std::string_view text);

struct Field {
  std::string name;
  std::string value;
};

template <class V>
Field field(std::string name, const V& value) {
  return Field{std::move(name), fmt::format("{}", value)};
}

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

// Filters by a minimum level and fans events out to its sinks. Thread-safe.
class Dispatcher {
 public:
  Dispatcher(Level min_level, std::vector<std::shared_ptr<Sink>> sinks)
      : min_level_(min_level), sinks_(std::move(sinks)) {}
  bool enabled(Level level) const { return level >= min_level_; }
  void dispatch(const Event& event) const;
  void flush() const;

 private:
  Level min_level_;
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

void event(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});
inline void trace(std::string_view t, std::string m, std::vector<Field> f = {}) { event(Level::Trace, t, std::move(m), std::move(f)); }
inline void debug(std::string_view t, std::string m, std::vector<Field> f = {}) { event(Level::Debug, t, std::move(m), std::move(f)); }
inline void info(std::string_view t, std::string m, std::vector<Field> f = {}) { event(Level::Info, t, std::move(m), std::move(f)); }
inline void warn(std::string_view t, std::string m, std::vector<Field> f = {}) { event(Level::Warn, t, std::move(m), std::move(f)); }
inline void error(std::string_view t, std::string m, std::vector<Field> f = {}) { event(Level::Error, t, std::move(m), std::move(f)); }

// A scoped span: current on this thread from construction to destruction.
// Spans must be destroyed in reverse order of creation on a thread.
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
