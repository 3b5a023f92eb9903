#pragma once
// CurlLogBatchSender: one POST of a JSON body to the collector's "/v1/logs"
// with a libcurl easy handle (kept between calls, so the connection is
// reused). HTTP/2 is offered, no Accept-Encoding, a 10 s limit for each
// attempt as a whole. Used by one thread at a time; owns its handle.

#include <memory>
#include <string>

#include "duskline/remote_logs/batch_sender.hpp"
#include "runtime/error.hpp"

namespace duskline::remote_logs {

inline constexpr std::string_view kUploaderUserAgent = "Duskline/0.1.79";

class CurlLogBatchSender final : public LogBatchSender {
 public:
  // `origin` such as "https://collector.example"; "/v1/logs" is appended.
  // Error context "building remote log uploader HTTP client".
  static runtime::Result<std::unique_ptr<CurlLogBatchSender>> create(const std::string& origin,
                                                                     std::chrono::milliseconds time_limit = std::chrono::seconds(10));
  ~CurlLogBatchSender() override;
  CurlLogBatchSender(const CurlLogBatchSender&) = delete;
  CurlLogBatchSender& operator=(const CurlLogBatchSender&) = delete;
  SendOutcome post(const std::string& body, const std::string& bearer_token) override;

 private:
  CurlLogBatchSender(void* handle, std::string url, std::chrono::milliseconds limit)
      : handle_(handle), url_(std::move(url)), limit_(limit) {}
  void* handle_;  // CURL*, kept opaque so curl stays out of this header
  std::string url_;
  std::chrono::milliseconds limit_;
};

}  // namespace duskline::remote_logs
