/*
 * Posts a log body with one libcurl handle that lives as long as the sender. create builds the URL
 * once; each post resets the handle, sets every option again, performs the transfer and reduces it
 * to a status or an error text. Because all calls share the handle, they must not overlap.
 */
#include "duskline/remote_logs/curl_sender.hpp"

#include <curl/curl.h>

namespace duskline::remote_logs {
namespace {
// Returning the full byte count tells libcurl the data was consumed; a smaller count would abort
// the transfer. Without a callback the response would go to standard output.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

runtime::Result<std::unique_ptr<CurlLogBatchSender>> CurlLogBatchSender::create(const std::string& origin,
                                                                                std::chrono::milliseconds limit) {
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    return std::unexpected(runtime::Error("http_client", "curl_easy_init failed")
                               .with_context("building remote log uploader HTTP client"));
  }
  std::string url = origin;
  while (url.ends_with('/')) url.pop_back();
  url += "/v1/logs";
  return std::unique_ptr<CurlLogBatchSender>(new CurlLogBatchSender(h, std::move(url), limit));
}

CurlLogBatchSender::~CurlLogBatchSender() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

SendOutcome CurlLogBatchSender::post(const std::string& body, const std::string& bearer_token) {
  auto* h = static_cast<CURL*>(handle_);
  // Clears the options, including pointers to the previous call's strings, but keeps live
  // connections.
  curl_easy_reset(h);
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + bearer_token;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string agent(kUploaderUserAgent);
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy this buffer, so body must stay unchanged until the transfer ends. The
  // explicit size below means no terminator is searched for.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Keeps libcurl from using signals for time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(h);
  // The handle refers to this list during the transfer, so it is freed only afterwards, on success
  // and failure alike.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return SendOutcome{std::nullopt, curl_easy_strerror(rc)};
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error such as 503 still arrives here as CURLE_OK, so the caller judges the status.
  return SendOutcome{static_cast<int>(status), {}};
}

}  // namespace duskline::remote_logs
