#pragma once
// A parsed absolute URL over libcurl's URL API: read and set its parts,
// resolve a reference against it, and write it back as text. Only http and
// https and other schemes with an authority are meant here.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::net {

class Url {
 public:
  // Nothing when `text` is not an absolute URL.
  static std::optional<Url> parse(std::string_view text);

  std::optional<std::string> scheme() const { return get(CURLUPART_SCHEME); }
  std::optional<std::string> host() const { return get(CURLUPART_HOST); }
  std::optional<std::string> port() const { return get(CURLUPART_PORT); }
  // "/" for an address written without a path.
  std::string path() const { return get(CURLUPART_PATH).value_or("/"); }
  // The query as written (without "?"); nothing without one.
  std::optional<std::string> query() const { return get(CURLUPART_QUERY); }

  // Each false when the value is refused.
  bool set_host(const std::string& host);
  bool set_port(const std::string& port);
  bool set_path(const std::string& path);
  void clear_query();
  void clear_fragment();
  // Appends `pair` ("name=value", already encoded) to the query.
  bool append_query(const std::string& pair);
  // Standard reference resolution of `reference` against this address.
  bool resolve(std::string_view reference);

  std::string text() const;

 private:
  struct Deleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  explicit Url(CURLU* url) : url_(url) {}
  std::optional<std::string> get(CURLUPart part) const;
  std::unique_ptr<CURLU, Deleter> url_;
};

}  // namespace launcher::net
