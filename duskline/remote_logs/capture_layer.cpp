#include "duskline/remote_logs/capture_layer.hpp"

#include <fmt/format.h>

#include "runtime/log_thread.hpp"

namespace duskline::remote_logs {
namespace log = runtime::log;

std::string unix_nanos_text(std::chrono::system_clock::time_point time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return ns <= 0 ? std::string("0") : fmt::format("{}", ns);
}

RemoteLogRecord capture_record(const log::Event& event) {
  RemoteLogRecord r;
  r.level = event.level;
  std::string message = event.message;
  for (const auto& f : event.fields) {
    if (f.name == "message") {
      message = f.value;
    } else {
      r.attributes.emplace_back(f.name, f.value);
    }
  }
  for (const auto& span : event.spans) {
    if (span.name != kRegistrySpanName) continue;
    r.attributes.emplace_back("tracing.span", std::string(kRegistrySpanName));
    for (const auto& f : span.fields) {
      if (f.name != "message") r.attributes.emplace_back(f.name, f.value);
    }
  }
  r.attributes.emplace_back("log.target", event.target);
  if (!event.file.empty()) {
    r.attributes.emplace_back("code.namespace", event.target);
    r.attributes.emplace_back("code.filepath", std::string(event.file));
    r.attributes.emplace_back("code.line_number", fmt::format("{}", event.line));
  }
  if (auto name = log::thread_name()) r.attributes.emplace_back("thread.name", std::move(*name));
  r.attributes.emplace_back("thread.id", fmt::format("ThreadId({})", log::thread_number()));
  r.body = message.empty() ? event.target : std::move(message);
  r.time_unix_nano = unix_nanos_text(event.time);
  return r;
}

void RemoteLogLayer::write(const log::Event& event) {
  if (event.target.starts_with(kRemoteLogsTarget)) return;
  const bool important = event.level >= log::Level::Warn;
  if (!important && channel_->free_slots() <= channel_->capacity() / 4) return;
  channel_->offer(capture_record(event));
}

}  // namespace duskline::remote_logs
