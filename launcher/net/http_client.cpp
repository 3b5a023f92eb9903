/*
 * Runs one blocking libcurl transfer per call and turns it into a status and body, or into an
 * error message. http_get and http_post both go through perform, which sets up a fresh handle,
 * runs it and then reads the status. During the transfer libcurl calls take_body for the received
 * pieces, and the BodySink on perform's stack tells it where the bytes go and whom to notify. No
 * handle or connection is kept between calls.
 */
#include "launcher/net/http_client.hpp"

#include <curl/curl.h>

#include <memory>

namespace launcher::net {
namespace {

struct BodySink {
  CURL* curl;
  std::string* body;  // null: the body is dropped
  const HttpSettings* settings;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* out) {
  const auto* sink = static_cast<BodySink*>(out);
  const std::size_t length = size * count;
  if (sink->body != nullptr) sink->body->append(data, length);
  if (sink->settings->on_chunk) {
    curl_off_t announced = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // libcurl reports an unknown length as -1, which becomes 0 here.
    sink->settings->on_chunk(length, announced > 0 ? static_cast<std::uint64_t>(announced) : 0);
  }
  // Any other return value makes libcurl fail the transfer with a write error.
  return length;
}

std::expected<HttpResponse, std::string> perform(const std::string& url, const std::vector<std::string>& headers,
                                                 const std::string* post_body, const HttpSettings& settings,
                                                 bool keep_body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("cannot create an HTTP client"));
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl keeps only a pointer to the list, so it has to outlive curl_easy_perform.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);
  HttpResponse response;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would act on the whole process when a
  // request runs on a worker thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  // Null means GET; an empty body is still sent as a POST of length 0.
  if (post_body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied and must live until the transfer ends. The explicit size below lets
    // it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  BodySink sink{c, keep_body ? &response.body : nullptr, &settings};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &take_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // No proxy from the environment: the agent and the loopback listeners are local.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
  if (!settings.extra_ca_file.empty()) {
    // The file joins the system's authorities (the hashed folder), it does
    // not replace them.
    curl_easy_setopt(c, CURLOPT_CAINFO, settings.extra_ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  const CURLcode rc = curl_easy_perform(c);
  // A body received in part is dropped along with `response`.
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

std::expected<HttpResponse, std::string> http_get(const std::string& url, const std::vector<std::string>& headers,
                                                  const HttpSettings& settings, bool keep_body) {
  return perform(url, headers, nullptr, settings, keep_body);
}

std::expected<HttpResponse, std::string> http_post(const std::string& url, const std::vector<std::string>& headers,
                                                   const std::string& body, const HttpSettings& settings) {
  return perform(url, headers, &body, settings, true);
}

}  // namespace launcher::net
