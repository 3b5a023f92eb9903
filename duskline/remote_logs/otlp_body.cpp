/*
 * Builds the OTLP/JSON text for one batch of records. The process and user attributes go into a
 * single resource, and the records, in the order given, into a single scope beneath it. The tree
 * is assembled from the inside out, with finished parts moved into their parents, and the ordered
 * JSON type keeps keys in the order they are set.
 */
#include "duskline/remote_logs/otlp_body.hpp"

#include <nlohmann/json.hpp>

namespace duskline::remote_logs {
namespace {
using ojson = nlohmann::ordered_json;
using runtime::log::Level;

// Every value is sent as a string, numbers included: pid 42 becomes {"stringValue":"42"}.
ojson attribute(std::string_view key, std::string_view value) {
  ojson v = ojson::object();
  v["stringValue"] = value;
  ojson a = ojson::object();
  a["key"] = key;
  a["value"] = std::move(v);
  return a;
}

// OTLP gives each level a range of four numbers; these are the first of each. The final return
// covers a value outside the enum and treats it as Info.
int severity_number(Level l) {
  switch (l) {
    case Level::Trace: return 1;
    case Level::Debug: return 5;
    case Level::Info: return 9;
    case Level::Warn: return 13;
    case Level::Error: return 17;
  }
  return 9;
}

}  // namespace

std::string build_otlp_body(std::span<const RemoteLogRecord> records, long pid, const std::optional<std::string>& subject) {
  ojson resource_attrs = ojson::array();
  resource_attrs.push_back(attribute("service.name", kServiceName));
  resource_attrs.push_back(attribute("service.version", kServiceVersion));
  resource_attrs.push_back(attribute("service.instance.id", "pid-" + std::to_string(pid)));
  resource_attrs.push_back(attribute("process.pid", std::to_string(pid)));
  // Without a subject both keys are left out rather than sent empty.
  if (subject) {
    resource_attrs.push_back(attribute("enduser.id", *subject));
    resource_attrs.push_back(attribute("orvalinde.auth.subject", *subject));
  }

  ojson log_records = ojson::array();
  for (const auto& r : records) {
    ojson attrs = ojson::array();
    for (const auto& [k, v] : r.attributes) attrs.push_back(attribute(k, v));
    ojson body = ojson::object();
    body["stringValue"] = r.body;
    ojson rec = ojson::object();
    // Stays a string, as OTLP/JSON requires for 64-bit integers; a JSON number could lose digits
    // in readers that use doubles.
    rec["timeUnixNano"] = r.time_unix_nano;
    rec["severityNumber"] = severity_number(r.level);
    rec["severityText"] = runtime::log::level_name(r.level);
    rec["body"] = std::move(body);
    rec["attributes"] = std::move(attrs);
    log_records.push_back(std::move(rec));
  }

  ojson scope = ojson::object();
  scope["name"] = kServiceName;
  scope["version"] = kServiceVersion;
  ojson scope_logs = ojson::object();
  scope_logs["scope"] = std::move(scope);
  scope_logs["logRecords"] = std::move(log_records);

  ojson resource = ojson::object();
  resource["attributes"] = std::move(resource_attrs);
  ojson resource_logs = ojson::object();
  resource_logs["resource"] = std::move(resource);
  // array() makes the one-element list explicit; OTLP expects a list here even for a single scope.
  resource_logs["scopeLogs"] = ojson::array({std::move(scope_logs)});

  ojson top = ojson::object();
  top["resourceLogs"] = ojson::array({std::move(resource_logs)});
  // Writes compact text without line breaks. Log text may hold invalid UTF-8, on which dump throws
  // by default; the replace handler puts U+FFFD there, so one bad record does not lose the batch.
  return top.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace duskline::remote_logs
