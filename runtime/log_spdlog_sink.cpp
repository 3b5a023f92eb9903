// The sink that writes events through spdlog, in a file of its own: programs
// that never log to standard error this way do not link spdlog (nor load it
// at every start).
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "runtime/log.hpp"

namespace runtime::log {

std::shared_ptr<SpdlogSink> SpdlogSink::standard_error(const std::string& logger_name, bool colour) {
  std::shared_ptr<spdlog::logger> logger;
  if (colour) {
    logger = std::make_shared<spdlog::logger>(logger_name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::always));
  } else {
    logger = std::make_shared<spdlog::logger>(logger_name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never));
  }
  // A new spdlog logger drops what is below info; the dispatcher has already filtered, so
  // everything is let through here.
  logger->set_level(spdlog::level::trace);
  // The Z is literal text and holds only because the time is formatted as UTC. The %^ and %$ marks
  // limit the colour to the level.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  return std::make_shared<SpdlogSink>(std::static_pointer_cast<void>(logger));
}

// The pointer must refer to an spdlog::logger, since write() and flush() cast it back unchecked.
SpdlogSink::SpdlogSink(std::shared_ptr<void> logger) : logger_(std::move(logger)) {}

// Target "net", span "req" with id=7, message "sent" and field n=3 give "net: req{id=7}: sent
// n=3". Values are written as they are, without quotes.
std::string SpdlogSink::format_line(const Event& event) {
  std::string line = event.target;
  line += ':';
  for (const auto& span : event.spans) {
    line += ' ';
    line += span.name;
    if (!span.fields.empty()) {
      line += '{';
      for (std::size_t i = 0; i < span.fields.size(); ++i) {
        if (i) line += ' ';
        line += span.fields[i].name + "=" + span.fields[i].value;
      }
      line += '}';
    }
    line += ':';
  }
  line += ' ';
  line += event.message;
  for (const auto& f : event.fields) line += " " + f.name + "=" + f.value;
  return line;
}

void SpdlogSink::write(const Event& event) {
  auto* logger = static_cast<spdlog::logger*>(logger_.get());
  spdlog::level::level_enum lvl = spdlog::level::info;
  switch (event.level) {
    case Level::Trace: lvl = spdlog::level::trace; break;
    case Level::Debug: lvl = spdlog::level::debug; break;
    case Level::Info: lvl = spdlog::level::info; break;
    case Level::Warn: lvl = spdlog::level::warn; break;
    case Level::Error: lvl = spdlog::level::err; break;
  }
  // The line goes in as an argument, so braces in it, such as those around span fields, are not
  // read as format placeholders.
  logger->log(lvl, "{}", format_line(event));
}

void SpdlogSink::flush() { static_cast<spdlog::logger*>(logger_.get())->flush(); }

}  // namespace runtime::log
