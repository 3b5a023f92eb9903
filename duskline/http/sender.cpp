/*
 * Turns one request into one transfer on a shared, lazily made transport and gathers the streamed
 * body into a single string. Transport errors before the headers and body errors after them become
 * the same Failure type, but only the later ones carry the status, so a caller can tell how far
 * the request got.
 */
#include "duskline/http/sender.hpp"

#include "http/transport.hpp"

namespace duskline::http {

runtime::Result<std::shared_ptr<TransportSender>> TransportSender::create(SenderSettings settings) {
  // A line break in the value would end the header early and let the rest be read as further
  // headers.
  if (settings.user_agent.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(runtime::Error("invalid_argument", "the user agent is not a valid header value"));
  return std::make_shared<TransportSender>(std::move(settings));
}

http_client::HttpTransport& TransportSender::transport() {
  // Threads that arrive together wait here until one of them has built the transport, so all share
  // one connection pool.
  std::call_once(once_, [this] {
    auto config = http_client::build_client_config(/*allow_http2=*/true);
    config.user_agent = settings_.user_agent;
    config.connect_timeout = settings_.connect_timeout;
    config.request_timeout = settings_.request_timeout;
    // Left alone when unset, which keeps the value the config builder chose.
    if (settings_.idle_timeout) config.pool_idle_timeout = settings_.idle_timeout;
    config.bundled_roots_file = settings_.bundled_roots_file;
    config.os_trust_store_file = settings_.os_trust_store_file;
    config.retry.reset();  // the retry layer above decides
    transport_ = http_client::HttpTransport::create(std::move(config));
  });
  return *transport_;
}

Result TransportSender::send(const Request& request, const runtime::CancellationToken& token) {
  http_client::TransportRequest req;
  req.method = request.method;
  req.url = request.url;
  req.body = request.body;
  req.headers = request.headers;
  req.decode_content = settings_.decode_content;
  http_client::SendOptions options;
  options.token = token;
  auto sent = transport().send(req, options);
  if (!sent) {
    using K = http_client::SendFailure::Kind;
    if (sent.error().kind == K::Cancelled) return std::unexpected(Failure{Failure::Kind::Cancelled, "request cancelled"});
    if (sent.error().kind == K::HeaderTimeout) return std::unexpected(Failure{Failure::Kind::TimedOut, "timed out"});
    // Failures before a response: the connection could not be made or used.
    return std::unexpected(Failure{Failure::Kind::Connect, "the request failed before a response"});
  }
  Response response;
  response.status = sent->status;
  response.headers = std::move(sent->raw_headers);
  for (;;) {
    // Waits at most a second for each item, so a stalled body still reaches the cancellation check
    // in the last branch; without a cancel the loop waits again.
    auto item = sent->body->next(std::chrono::milliseconds(1000));
    using BK = http_client::BodyItem::Kind;
    if (item.kind == BK::Data) {
      response.body.append(reinterpret_cast<const char*>(item.data->data()), item.data->size());
      // Checked after the append: a body of exactly the limit passes, and the string can exceed it
      // by at most one item before the transfer is given up.
      if (response.body.size() > settings_.max_body_bytes)
        return std::unexpected(Failure{Failure::Kind::Other, "the response body is too large", false, response.status});
    } else if (item.kind == BK::End) {
      return response;
    } else if (item.kind == BK::Error) {
      return std::unexpected(Failure{Failure::Kind::CutShort, "the response was cut short", false, response.status});
    } else if (token.is_cancelled()) {
      return std::unexpected(Failure{Failure::Kind::Cancelled, "request cancelled", false, response.status});
    }
  }
}

}  // namespace duskline::http
