#pragma once
// Logging set-up of the agent: one log file per start in the given folder
// ("<local start time>_<pid>_Agent.log", written by the non-blocking writer
// thread), one level filter for every output (from the log-filter variable's
// value, else "info"; debug and trace of our own code never pass), the
// remote-log capture layer and its upload worker, the library bridge, and one
// pruning pass on the blocking pool. Nothing goes to standard error.
//
// Call once per process before anything logs. The returned guard owns the
// writer: releasing it runs the writer's stop protocol (at most about 1.1 s).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "duskline/logging/line_writer.hpp"
#include "duskline/remote_logs/batch_sender.hpp"
#include "duskline/remote_logs/otlp_transport.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/error.hpp"
#include "runtime/log.hpp"

namespace duskline::logging {

// The collector's origin; DUSKLINE_LOG_COLLECTOR_URL replaces it (tests
// point it at a local double), trailing "/" removed; "/v1/logs" is appended.
inline constexpr std::string_view kDefaultCollectorOrigin = "https://telemetry.orvalinde.invalid";
inline constexpr std::string_view kCollectorUrlVariable = "DUSKLINE_LOG_COLLECTOR_URL";
// The variable's value without trailing "/"; unset or empty: the default.
std::string collector_origin(const std::optional<std::string>& value);

// "<base>/ProjectOrvalinde/Logs/Agent" for the user's local data folder.
std::filesystem::path agent_log_dir(const std::filesystem::path& local_data_folder);
// "%Y-%m-%dT%H-%M-%S_<pid>_Agent.log" in local time.
std::string agent_log_file_name(std::chrono::system_clock::time_point start, long pid);
// The strict parse of the log-filter variable, else "info".
runtime::log::Filter filter_from_env(const std::optional<std::string>& value);

struct LoggingOptions {
  std::filesystem::path log_dir;             // absolute; see agent_log_dir
  std::optional<std::string> filter_env;     // the log-filter variable, none when unset
  boost::asio::any_io_executor executor;     // the runtime; empty: set-up fails
  runtime::BlockingPool* blocking_pool = nullptr;  // for the upload worker and pruning; must outlive the process' logging
  remote_logs::TokenSource bearer_token;     // reads the RegistryTokenSlot
  std::string collector_origin = std::string(kDefaultCollectorOrigin);
  // Replaces the libcurl sender (tests); retries are added around it either way.
  std::unique_ptr<remote_logs::LogBatchSender> sender;
  // Secrets known at start (the launcher's token); more can be added later.
  std::shared_ptr<runtime::log::SecretMasker> masker;
};

// Owns the file writer; see the file comment. Move-only.
class LogWriterGuard {
 public:
  LogWriterGuard(std::shared_ptr<NonBlockingWriter> writer, std::filesystem::path file,
                 std::shared_ptr<runtime::log::SecretMasker> masker)
      : writer_(std::move(writer)), file_(std::move(file)), masker_(std::move(masker)) {}
  LogWriterGuard(LogWriterGuard&&) noexcept = default;
  LogWriterGuard& operator=(LogWriterGuard&&) noexcept = default;
  LogWriterGuard(const LogWriterGuard&) = delete;
  LogWriterGuard& operator=(const LogWriterGuard&) = delete;
  ~LogWriterGuard() { release(); }

  // Runs the stop protocol now (also done by the destructor).
  void release() {
    if (writer_) writer_->stop();
    writer_.reset();
  }
  const std::filesystem::path& file() const { return file_; }
  // Register every secret as soon as it is known (the token hand-over does).
  runtime::log::SecretMasker& masker() const { return *masker_; }
  std::uint64_t dropped_entries() const { return writer_ ? writer_->dropped() : 0; }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
  std::filesystem::path file_;
  std::shared_ptr<runtime::log::SecretMasker> masker_;
};

runtime::Result<LogWriterGuard> init_logging(LoggingOptions options);

}  // namespace duskline::logging
