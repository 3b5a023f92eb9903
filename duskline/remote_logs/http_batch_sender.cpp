/*
 * Posts a log body through the shared HTTP transport. create moves the trust files into the
 * transport's settings, builds the transport and fixes the URL; post then makes a new request for
 * each call and maps the result to a SendOutcome.
 */
#include "duskline/remote_logs/http_batch_sender.hpp"

namespace duskline::remote_logs {

runtime::Result<std::unique_ptr<HttpLogBatchSender>> HttpLogBatchSender::create(const std::string& origin,
                                                                                std::chrono::milliseconds limit,
                                                                                UploaderTrust trust) {
  http::SenderSettings settings;
  settings.user_agent = std::string(kUploaderUserAgent);
  settings.request_timeout = limit;
  settings.decode_content = false;  // response bodies are not read
  settings.bundled_roots_file = std::move(trust.bundled_roots_file);
  settings.os_trust_store_file = std::move(trust.os_trust_store_file);
  auto sender = http::TransportSender::create(std::move(settings));
  if (!sender) return std::unexpected(std::move(sender.error()).with_context("building remote log uploader HTTP client"));
  std::string url = origin;
  while (url.ends_with('/')) url.pop_back();
  url += "/v1/logs";
  return std::unique_ptr<HttpLogBatchSender>(new HttpLogBatchSender(std::move(*sender), std::move(url)));
}

SendOutcome HttpLogBatchSender::post(const std::string& body, const std::string& bearer_token) {
  http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"authorization", "Bearer " + bearer_token}, {"content-type", "application/json"}};
  request.body = body;
  // The cancellation token is a fresh one that post keeps no hold on, so the limit on an attempt
  // is the request_timeout set in create.
  auto sent = sender_->send(request, runtime::CancellationToken{});
  // A transport failure leaves the status empty, which is_retried treats as worth another attempt;
  // HTTP errors keep their number.
  if (!sent) return SendOutcome{std::nullopt, sent.error().message};
  return SendOutcome{static_cast<int>(sent->status), {}};
}

}  // namespace duskline::remote_logs
