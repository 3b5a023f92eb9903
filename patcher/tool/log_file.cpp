/*
 * Sends the process's log to a file as JSON lines. start_log_file checks the level, opens the file
 * and gives it to a sink, which a new dispatcher holds as the process default. Events and span
 * entries take the same path through the sink: the line is built first, and the mutex is held just
 * for the write, so threads don't mix their lines.
 */
#include "patcher/tool/log_file.hpp"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

namespace patcher::tool {
namespace {

namespace log = runtime::log;

// Starting from an object makes an empty list print as {} and not null. When a name repeats, the
// last value wins.
nlohmann::ordered_json fields_json(const std::vector<log::Field>& fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& f : fields) out[f.name] = f.value;
  return out;
}

// Owns the FILE and closes it on destruction; a copy would close it twice, so copying is deleted.
class JsonLinesSink final : public log::Sink {
 public:
  explicit JsonLinesSink(std::FILE* file) : file_(file) {}
  ~JsonLinesSink() override { std::fclose(file_); }
  JsonLinesSink(const JsonLinesSink&) = delete;
  JsonLinesSink& operator=(const JsonLinesSink&) = delete;

  void write(const log::Event& event) override { write_line("event", event); }
  bool wants_span_entries() const override { return true; }
  void span_entered(const log::Event& span) override { write_line("span", span); }
  void flush() override {
    std::lock_guard lock(mutex_);
    std::fflush(file_);
  }

 private:
  void write_line(const char* kind, const log::Event& event) {
    nlohmann::ordered_json spans = nlohmann::ordered_json::array();
    for (const auto& s : event.spans) {
      spans.push_back({{"name", s.name}, {"target", s.target}, {"level", log::level_name(s.level)},
                       {"fields", fields_json(s.fields)}});
    }
    const nlohmann::ordered_json line = {{"kind", kind},
                                         {"level", log::level_name(event.level)},
                                         {"target", event.target},
                                         {"message", event.message},
                                         {"fields", fields_json(event.fields)},
                                         {"spans", std::move(spans)}};
    // Invalid UTF-8 is replaced, where the default handler would throw. Line breaks inside a
    // message are escaped, so one record stays one line.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
  }

  std::mutex mutex_;
  std::FILE* file_;
};

}  // namespace

patcher::patch::PatcherResult<void> start_log_file(const std::string& path, const std::string& level) {
  using patcher::patch::PatcherError;
  // Checked before fopen, because opening truncates: a mistyped level leaves an existing log
  // intact.
  const auto parsed = log::parse_level(level);
  if (!parsed) return std::unexpected(PatcherError::invalid_state("Unknown log level " + level));
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return std::unexpected(PatcherError::invalid_state("Cannot open the log file " + path));
  std::vector<std::shared_ptr<log::Sink>> sinks{std::make_shared<JsonLinesSink>(file)};
  log::set_default_dispatcher(std::make_shared<log::Dispatcher>(*parsed, std::move(sinks)));
  return {};
}

}  // namespace patcher::tool
