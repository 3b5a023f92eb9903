/*
 * Turns log events into upload records, written straight into channel slots on the logging thread.
 * RemoteLogLayer::write filters by target, level and free space, then capture_into overwrites the
 * claimed slot, using AttributeWriter to reuse the strings left from an earlier record.
 * capture_record takes the same path into a fresh record.
 */
#include "duskline/remote_logs/capture_layer.hpp"

#include <fmt/format.h>

#include "runtime/log_thread.hpp"

namespace duskline::remote_logs {
namespace log = runtime::log;

namespace {
void write_nanos(std::string& out, std::chrono::system_clock::time_point time);
}  // namespace

std::string unix_nanos_text(std::chrono::system_clock::time_point time) {
  std::string out;
  write_nanos(out, time);
  return out;
}

namespace {

// Writes attributes into a record's list in order, reusing the storage of
// the entries it already holds.
class AttributeWriter {
 public:
  explicit AttributeWriter(std::vector<std::pair<std::string, std::string>>& out) : out_(out) {}
  // Drops entries left from a longer earlier record: if the list held nine and six were written,
  // the last three go. Without this, old attributes would appear under the new event.
  ~AttributeWriter() { out_.resize(used_); }
  AttributeWriter(const AttributeWriter&) = delete;
  AttributeWriter& operator=(const AttributeWriter&) = delete;

  // The value string of a new attribute `key`, to be written by the caller.
  std::string& add(std::string_view key) {
    // Growing the list may move its entries, so a string returned by an earlier add must not be
    // used after this.
    if (used_ == out_.size()) out_.emplace_back();
    auto& entry = out_[used_++];
    entry.first.assign(key);
    return entry.second;
  }
  void add(std::string_view key, std::string_view value) { add(key).assign(value); }

 private:
  std::vector<std::pair<std::string, std::string>>& out_;
  std::size_t used_ = 0;
};

void write_nanos(std::string& out, std::chrono::system_clock::time_point time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  out.clear();
  if (ns <= 0) {
    out.push_back('0');
  } else {
    fmt::format_to(std::back_inserter(out), "{}", ns);
  }
}

}  // namespace

void capture_into(RemoteLogRecord& r, const log::Event& event) {
  r.level = event.level;
  // Points into the event rather than copying. A field named "message" replaces the event's own
  // text, and the last such field wins.
  const std::string* message = &event.message;
  {
    // The writer's scope ends before the body is set, by which time the list has its final length.
    AttributeWriter attributes(r.attributes);
    for (const auto& f : event.fields) {
      if (f.name == "message") {
        message = &f.value;
      } else {
        attributes.add(f.name, f.value);
      }
    }
    for (const auto& span : event.spans) {
      // Each matching span adds its marker and fields, so nested ones repeat keys; nothing is
      // merged.
      if (span.name != kRegistrySpanName) continue;
      attributes.add("tracing.span", kRegistrySpanName);
      for (const auto& f : span.fields) {
        if (f.name != "message") attributes.add(f.name, f.value);
      }
    }
    attributes.add("log.target", event.target);
    if (!event.file.empty()) {
      attributes.add("code.namespace", event.target);
      attributes.add("code.filepath", event.file);
      attributes.add("code.line_number", fmt::format_int(event.line).c_str());
    }
    if (auto name = log::thread_name()) attributes.add("thread.name", *name);
    // Made once per thread; trivially destructible, so usable while the thread ends.
    constinit thread_local char thread_id[40] = {};
    constinit thread_local std::size_t thread_id_length = 0;
    // Zero length means the text is not made yet. The buffer has room for a 20-digit number: 9 +
    // 20 + 1 = 30 of 40 characters. No terminator is written, so the length must go with it.
    if (thread_id_length == 0) {
      thread_id_length = fmt::format_to_n(thread_id, sizeof thread_id, "ThreadId({})", log::thread_number()).size;
    }
    attributes.add("thread.id", std::string_view(thread_id, thread_id_length));
  }
  r.body.assign(message->empty() ? std::string_view(event.target) : std::string_view(*message));
  write_nanos(r.time_unix_nano, event.time);
}

RemoteLogRecord capture_record(const log::Event& event) {
  RemoteLogRecord r;
  capture_into(r, event);
  return r;
}

void RemoteLogLayer::write(const log::Event& event) {
  // Capturing the uploader's own events would let each upload create more records to upload.
  if (event.target.starts_with(kRemoteLogsTarget)) return;
  const bool important = event.level >= log::Level::Warn;
  // At the default capacity of 2048, events below Warn are dropped once 512 or fewer slots are
  // free, which keeps that quarter for Warn and above.
  if (!important && channel_->free_slots() <= channel_->capacity() / 4) return;
  channel_->offer_filled([&](RemoteLogRecord& slot) { capture_into(slot, event); });
}

}  // namespace duskline::remote_logs
