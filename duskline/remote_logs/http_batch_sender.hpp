#pragma once
// HttpLogBatchSender: one POST of a JSON body to the collector's "/v1/logs"
// through the agent's HTTP sender (duskline/http/): HTTP/2 allowed, the
// compiled-in roots first and then the operating system's store, no
// Accept-Encoding, a 10 s limit for each attempt as a whole. Connections are
// kept between calls. Used by one thread at a time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "duskline/http/sender.hpp"
#include "duskline/remote_logs/batch_sender.hpp"
#include "runtime/error.hpp"

namespace duskline::remote_logs {

inline constexpr std::string_view kUploaderUserAgent = "Duskline/0.1.79";

// Trust seams for tests (HttpClientConfig's fields of the same names).
struct UploaderTrust {
  std::optional<std::filesystem::path> bundled_roots_file;
  std::optional<std::filesystem::path> os_trust_store_file;
};

class HttpLogBatchSender final : public LogBatchSender {
 public:
  // `origin` such as "https://collector.example"; "/v1/logs" is appended.
  // Error context "building remote log uploader HTTP client".
  static runtime::Result<std::unique_ptr<HttpLogBatchSender>> create(
      const std::string& origin, std::chrono::milliseconds time_limit = std::chrono::seconds(10), UploaderTrust trust = {});
  SendOutcome post(const std::string& body, const std::string& bearer_token) override;

 private:
  HttpLogBatchSender(std::shared_ptr<http::Sender> sender, std::string url)
      : sender_(std::move(sender)), url_(std::move(url)) {}
  std::shared_ptr<http::Sender> sender_;
  std::string url_;
};

}  // namespace duskline::remote_logs
