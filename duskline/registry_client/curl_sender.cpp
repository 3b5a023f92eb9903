/*
 * Sends one registry request through the HTTP transport and gathers the streamed answer into a
 * single response. The transport is created by the first send and shared by later ones; the body
 * is then pulled piece by piece until it ends, fails, grows too large or is cancelled. A failure
 * before the response carries no status, while one during the body carries the status already
 * received, and send_call relies on that difference.
 */
#include "duskline/registry_client/curl_sender.hpp"

#include "http/transport.hpp"

namespace duskline::registry_client {

runtime::Result<std::shared_ptr<CurlSender>> CurlSender::create(ClientSettings settings) {
  // A CR or LF would end the header line and begin another one.
  if (settings.user_agent.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(runtime::Error("invalid_argument", "the user agent is not a valid header value"));
  return std::make_shared<CurlSender>(std::move(settings));
}

patcher_download::HttpTransport& CurlSender::transport() {
  // Concurrent first requests wait here until one of them has created the transport, so the
  // dereference below finds it set.
  std::call_once(once_, [this] {
    auto config = patcher_download::build_client_config(/*allow_http2=*/true);
    config.user_agent = settings_.user_agent;
    config.connect_timeout = settings_.connect_timeout;
    config.request_timeout.reset();
    config.retry.reset();  // the retry layer above decides
    transport_ = patcher_download::HttpTransport::create(std::move(config));
  });
  return *transport_;
}

HttpResult CurlSender::send(const HttpRequest& request, const runtime::CancellationToken& token) {
  patcher_download::TransportRequest req;
  req.method = request.method;
  req.url = request.url;
  req.body = request.body;
  req.headers = request.headers;
  req.decode_content = true;  // the registry may answer gzip
  patcher_download::SendOptions options;
  options.token = token;
  auto sent = transport().send(req, options);
  if (!sent) {
    using K = patcher_download::SendFailure::Kind;
    if (sent.error().kind == K::Cancelled) return std::unexpected(HttpFailure{HttpFailure::Kind::Cancelled, "request cancelled"});
    // Kept apart from a cancellation because RetryLayer repeats a time-out but not a cancelled
    // request.
    if (sent.error().kind == K::HeaderTimeout) return std::unexpected(HttpFailure{HttpFailure::Kind::TimedOut, "timed out"});
    // Failures before a response: the connection could not be made or used.
    return std::unexpected(HttpFailure{HttpFailure::Kind::Connect, "the request failed before a response"});
  }
  HttpResponse response;
  response.status = sent->status;
  response.headers = std::move(sent->raw_headers);
  for (;;) {
    // Waiting in slices of one second lets the loop reach the token check below even when no data
    // arrives.
    auto item = sent->body->next(std::chrono::milliseconds(1000));
    using BK = patcher_download::BodyItem::Kind;
    if (item.kind == BK::Data) {
      response.body.append(reinterpret_cast<const char*>(item.data->data()), item.data->size());
      // Checked after the append, so a body of exactly the limit passes. The kind Other is not
      // retried.
      if (response.body.size() > settings_.max_body_bytes)
        return std::unexpected(HttpFailure{HttpFailure::Kind::Other, "the response body is too large", false, response.status});
    } else if (item.kind == BK::End) {
      return response;
    } else if (item.kind == BK::Error) {
      return std::unexpected(HttpFailure{HttpFailure::Kind::CutShort, "the response was cut short", false, response.status});
    } else if (token.is_cancelled()) {
      return std::unexpected(HttpFailure{HttpFailure::Kind::Cancelled, "request cancelled", false, response.status});
    }
  }
}

}  // namespace duskline::registry_client
