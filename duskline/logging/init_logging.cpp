/*
 * Builds the agent's logging chain and installs it for the whole process. The dispatcher filters
 * events and passes them to two sinks: FileLayer, which feeds the file writer, and RemoteLogLayer,
 * which shares a channel with the upload worker. The order of construction matters: file and
 * writer first, then sender, worker and dispatcher, and the library bridge after the dispatcher it
 * feeds. The caller gets a guard that shares the writer and the masker with the chain.
 */
#include "duskline/logging/init_logging.hpp"

#include <unistd.h>

#include <ctime>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "duskline/logging/file_layer.hpp"
#include "duskline/logging/file_output.hpp"
#include "duskline/logging/library_bridge.hpp"
#include "duskline/logging/log_pruner.hpp"
#include "duskline/remote_logs/capture_layer.hpp"
#include "duskline/remote_logs/http_batch_sender.hpp"
#include "duskline/remote_logs/worker.hpp"

namespace duskline::logging {
namespace fs = std::filesystem;
namespace log = runtime::log;
namespace rl = remote_logs;

fs::path agent_log_dir(const fs::path& local_data_folder) {
  return local_data_folder / "ProjectOrvalinde" / "Logs" / "Agent";
}

std::string agent_log_file_name(std::chrono::system_clock::time_point start, long pid) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  ::localtime_r(&t, &local);
  // The stamp takes 19 characters with a four-digit year, plus the terminating null, so 32 bytes
  // are enough.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
  return fmt::format("{}_{}_Agent.log", stamp, pid);
}

// An empty value counts as unset. The loop cuts every trailing slash, not just one, so a path can
// be appended without doubling it.
std::string collector_origin(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::string(kDefaultCollectorOrigin);
  std::string_view url = *value;
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

log::Filter filter_from_env(const std::optional<std::string>& value) {
  if (value) {
    // A value that does not parse is dropped as a whole, without a message, and the Info default
    // applies.
    if (auto parsed = log::Filter::parse(*value)) return *parsed;
  }
  return log::Filter::at_least(log::Level::Info);
}

runtime::Result<LogWriterGuard> init_logging(LoggingOptions options) {
  // A reference into options, valid for this call only. The pruning task at the end captures
  // copies of the folder and the file name because it can outlast the call.
  const fs::path& dir = options.log_dir;
  if (dir.empty() || !dir.is_absolute()) {
    return std::unexpected(runtime::Error("invalid_argument", "the log folder must be an absolute path, got \"" + dir.string() + "\"")
                               .with_context("creating log dir " + dir.string()));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The folder test also covers a path that exists as something else while ec is clear;
  // not_a_directory then supplies the error text.
  if (ec || !fs::is_directory(dir)) {
    const auto why = ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message();
    return std::unexpected(runtime::Error("io_error", why).with_context("creating log dir " + dir.string()));
  }

  const long pid = static_cast<long>(::getpid());
  const auto file_name = agent_log_file_name(std::chrono::system_clock::now(), pid);
  const auto file = dir / file_name;
  auto output = FileOutput::open(file);
  if (!output) return std::unexpected(std::move(output.error()));
  // From here on a writer exists, so each error return below stops it first; a new early return
  // has to do the same.
  auto writer = std::make_shared<NonBlockingWriter>(std::move(*output));

  auto filter = filter_from_env(options.filter_env);

  std::unique_ptr<rl::LogBatchSender> sender = std::move(options.sender);
  if (!sender) {
    auto curl = rl::HttpLogBatchSender::create(options.collector_origin);
    if (!curl) {
      writer->stop();
      return std::unexpected(std::move(curl.error()));
    }
    sender = std::move(*curl);
  }
  // The wait between tries blocks the thread that sends, so sending belongs on a thread that may
  // block. The random seed is drawn once, here.
  auto retrying = std::make_unique<rl::RetryingSender>(
      std::move(sender), rl::RetrySettings{}, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      std::random_device{}());

  auto channel = std::make_shared<rl::RemoteLogChannel>();
  if (!options.executor || options.blocking_pool == nullptr) {
    writer->stop();
    return std::unexpected(runtime::Error("no_runtime", "no asynchronous runtime was given")
                               .with_context("the remote log uploader cannot be started without an asynchronous runtime"));
  }
  // A masker must exist because the guard's masker() dereferences it. Transport, dispatcher and
  // guard share this one object, so a secret registered later through the guard is known to all
  // three.
  auto masker = options.masker ? options.masker : std::make_shared<log::SecretMasker>();
  auto transport = std::make_unique<rl::OtlpHttpTransport>(std::move(retrying), options.bearer_token, pid, masker);
  auto worker = std::make_shared<rl::RemoteLogWorker>(channel, std::move(transport));
  runtime::CancellationToken worker_token;
  rl::spawn_remote_log_worker(options.executor, *options.blocking_pool, worker, worker_token);

  // Read before the filter is moved into the dispatcher's options; the library bridge needs the
  // value afterwards.
  const auto max_level = filter.max_level();
  auto dispatcher = std::make_shared<const log::Dispatcher>(
      log::DispatcherOptions{std::move(filter), log::Level::Info, masker},
      std::vector<std::shared_ptr<log::Sink>>{std::make_shared<FileLayer>(writer), std::make_shared<rl::RemoteLogLayer>(channel)});
  if (!log::try_install_default_dispatcher(dispatcher)) {
    writer->stop();
    // The worker was already spawned on this channel, hence the close in addition to stopping the
    // writer.
    channel->close();
    return std::unexpected(runtime::Error("already_installed", "a process-wide dispatcher is already installed")
                               .with_context("installing the logging facility failed"));
  }
  // Comes after the dispatcher is installed so that forwarded library records find the sinks in
  // place.
  if (auto bridged = install_library_bridge(max_level); !bridged) {
    writer->stop();
    return std::unexpected(std::move(bridged.error()));
  }

  // Nothing waits for the pruning pass; its outcome is only logged.
  options.blocking_pool->spawn([dir, file_name] { prune_agent_logs(dir, file_name); });
  // FileLayer keeps its own reference to the writer, so dropping the guard's reference would not
  // end it; the guard therefore calls stop() explicitly.
  return LogWriterGuard(std::move(writer), file, std::move(masker));
}

}  // namespace duskline::logging
