#pragma once
// RemoteLogLayer: the log sink that turns each event into a RemoteLogRecord
// and offers it to the remote-log channel without waiting. Events inside
// "registry_request" spans carry those spans' fields. TRACE to INFO records
// give way once the channel is three-quarters full; WARN and ERROR are always
// offered. Events of the uploader itself (target duskline::remote_logs...)
// are never captured. Shares the channel with the worker.

#include <memory>

#include "duskline/remote_logs/channel.hpp"
#include "runtime/log.hpp"

namespace duskline::remote_logs {

inline constexpr std::string_view kRegistrySpanName = "registry_request";

// The record for one event (steps before offering); exposed for tests.
RemoteLogRecord capture_record(const runtime::log::Event& event);
// The same, written over `record` (reusing its storage).
void capture_into(RemoteLogRecord& record, const runtime::log::Event& event);
// "0" before 1970.
std::string unix_nanos_text(std::chrono::system_clock::time_point time);

class RemoteLogLayer final : public runtime::log::Sink {
 public:
  explicit RemoteLogLayer(std::shared_ptr<RemoteLogChannel> channel) : channel_(std::move(channel)) {}
  RemoteLogLayer(const RemoteLogLayer&) = delete;
  RemoteLogLayer& operator=(const RemoteLogLayer&) = delete;
  void write(const runtime::log::Event& event) override;

 private:
  std::shared_ptr<RemoteLogChannel> channel_;
};

}  // namespace duskline::remote_logs
