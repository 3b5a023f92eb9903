/*
 * Wraps libcurl's URL handle so that parts come back as owned strings and changes go through
 * libcurl's own parser.
 */
#include "launcher/net/url.hpp"

namespace launcher::net {
namespace {

struct CurlText {
  char* text = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  // curl_free accepts null, so a failed read needs no special case. Copying is barred because two
  // owners would free the same text.
  ~CurlText() { curl_free(text); }
};

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  // Takes ownership before the steps that can fail, so the early returns below free the handle.
  Url parsed(url);
  const std::string owned(text);
  if (curl_url_set(url, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (!parsed.host()) return std::nullopt;
  return parsed;
}

std::optional<std::string> Url::get(CURLUPart part) const {
  CurlText value;
  if (curl_url_get(url_.get(), part, &value.text, 0) != CURLUE_OK || value.text == nullptr) return std::nullopt;
  return std::string(value.text);
}

bool Url::set_host(const std::string& host) {
  return curl_url_set(url_.get(), CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK;
}

bool Url::set_port(const std::string& port) {
  return curl_url_set(url_.get(), CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK;
}

bool Url::set_path(const std::string& path) {
  return curl_url_set(url_.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK;
}

void Url::clear_query() { curl_url_set(url_.get(), CURLUPART_QUERY, nullptr, 0); }
void Url::clear_fragment() { curl_url_set(url_.get(), CURLUPART_FRAGMENT, nullptr, 0); }

bool Url::append_query(const std::string& pair) {
  // libcurl adds the separator: "a=1" and "b=2" become "a=1&b=2".
  return curl_url_set(url_.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY) == CURLUE_OK;
}

bool Url::resolve(std::string_view reference) {
  const std::string owned(reference);
  return curl_url_set(url_.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

std::string Url::text() const { return get(CURLUPART_URL).value_or(std::string()); }

}  // namespace launcher::net
