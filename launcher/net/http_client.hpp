#pragma once
// The launcher's HTTP client: one request at a time over libcurl, with a
// limit for the whole request, request headers, a download streamed into a
// file, and POSTs of a small body. HTTPS trusts the system's authorities plus an optional PEM file
// (launcher.config.json's trustedCaFile). Blocking: callers run it off the
// event loop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace launcher::net {

struct HttpSettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string extra_ca_file;  // empty: the system store only
  // Told of each received body chunk's length and the announced content
  // length (0 when the server announced none), on the calling thread.
  std::function<void(std::uint64_t chunk, std::uint64_t content_length)> on_chunk;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Transport failures (no connection, time-out, TLS) as a message; any HTTP
// status is a response.
std::expected<HttpResponse, std::string> http_get(const std::string& url, const std::vector<std::string>& headers,
                                                  const HttpSettings& settings, bool keep_body = true);

// A POST of `body`, typed application/x-www-form-urlencoded unless a
// header says otherwise ("Content-Type:" alone sends none); the whole
// answer body is kept.
std::expected<HttpResponse, std::string> http_post(const std::string& url, const std::vector<std::string>& headers,
                                                   const std::string& body, const HttpSettings& settings);

}  // namespace launcher::net
