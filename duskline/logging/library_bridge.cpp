/*
 * Routes records that libraries log through spdlog into the agent's own logging facility. The
 * install function registers a logger whose single sink is BridgeSink and makes it spdlog's
 * default; the sink turns each record into a bridged event. The logger's level follows the
 * facility's most verbose level, so records below it are dropped inside spdlog before their text
 * is formatted.
 */
#include "duskline/logging/library_bridge.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "runtime/log.hpp"

namespace duskline::logging {
namespace {
namespace log = runtime::log;

log::Level to_level(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return log::Level::Trace;
    case spdlog::level::debug: return log::Level::Debug;
    case spdlog::level::info: return log::Level::Info;
    case spdlog::level::warn: return log::Level::Warn;
    // Both err and critical end up here and come out as Error.
    default: return log::Level::Error;
  }
}

spdlog::level::level_enum to_spdlog(log::FilterLevel l) {
  switch (l) {
    case log::FilterLevel::Trace: return spdlog::level::trace;
    case log::FilterLevel::Debug: return spdlog::level::debug;
    case log::FilterLevel::Info: return spdlog::level::info;
    case log::FilterLevel::Warn: return spdlog::level::warn;
    case log::FilterLevel::Error: return spdlog::level::err;
    case log::FilterLevel::Off: return spdlog::level::off;
  }
  // Reached only for a value outside the enumerators; it then switches the logger off.
  return spdlog::level::off;
}

// Stateless: every record goes straight into the facility on the caller's thread.
class BridgeSink final : public spdlog::sinks::sink {
 public:
  // The payload is a view that is valid only during this call and need not end in a null, so it is
  // copied by pointer and size.
  void log(const spdlog::details::log_msg& msg) override {
    std::vector<log::Field> fields;
    // Records carry a source position only when the caller supplied one, as spdlog's SPDLOG_
    // macros do.
    if (!msg.source.empty()) {
      fields.push_back(log::field("log.file", std::string_view(msg.source.filename)));
      fields.push_back(log::field("log.line", msg.source.line));
    }
    log::bridged_event(to_level(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string(msg.payload.data(), msg.payload.size()), std::move(fields));
  }
  // Nothing is buffered here, and the raw payload is forwarded, so flushing, patterns and
  // formatters have no effect.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

}  // namespace

runtime::Result<void> install_library_bridge(log::FilterLevel max_level) {
  auto logger = std::make_shared<spdlog::logger>(kBridgeLoggerName, std::make_shared<BridgeSink>());
  logger->set_level(to_spdlog(max_level));
  try {
    spdlog::register_logger(logger);  // throws when a bridge is already installed
  } catch (const std::exception& e) {
    return std::unexpected(runtime::Error("already_installed", e.what()).with_context("installing the logging facility failed"));
  }
  // Done only after registration succeeded, so a refused second install leaves the current default
  // logger in place.
  spdlog::set_default_logger(logger);
  return {};
}

}  // namespace duskline::logging
