#pragma once
// HttpRangeClient: the patcher's content HTTP client. Puts the headers the
// content endpoints expect on every request (Range/Accept, user agent,
// optional Accept-Encoding, diagnostic headers), sends through libcurl with
// the trust rules of http_client::HttpClientConfig, and hands back the response with its
// body as a pull stream. URLs appear in events and reports without their
// query and fragment, which may carry credentials.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "patcher-download/engine/types.hpp"
#include "patcher-download/error/download_error.hpp"
#include "http/client_config.hpp"
#include "http/transport.hpp"
#include "patcher-download/io/body_source.hpp"
#include "runtime/cancellation.hpp"

namespace patcher_download {

struct HttpRangeRequest {
  std::optional<std::uint64_t> request_id;
  std::string url;
  std::vector<ByteRange> ranges;
  std::vector<std::pair<std::string, std::string>> headers;
  // "HEAD" asks for the headers alone (a size probe); its body is empty.
  std::string method = "GET";
};

struct HttpRangeResponse {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::unique_ptr<BodySource> body;
};

using http_client::SendOptions;

// A range request that got no response; Error carries the download error.
struct SendFailure {
  enum class Kind { Error, HeaderTimeout, Cancelled };
  Kind kind = Kind::Error;
  DownloadError error = DownloadError::Cancelled{};
};

struct RangeClientOptions {
  std::optional<std::string> accept_encoding;
  std::optional<std::string> user_agent = "OrvalindeNetwork/1.0.0";
  bool send_pragma_diagnostics = true;
  bool send_wr_diagnostics = true;
};

class HttpRangeClient {
 public:
  HttpRangeClient(std::shared_ptr<http_client::HttpTransport> transport, RangeClientOptions options)
      : transport_(std::move(transport)), options_(std::move(options)) {}

  std::expected<HttpRangeResponse, SendFailure> send_range_request(HttpRangeRequest request,
                                                                   const SendOptions& options) const;

  static std::string log_url(std::string_view url);
  static std::optional<std::string> range_header_value(const std::vector<ByteRange>& ranges);
  // Every header of the summary list present in `headers`, or "none".
  static std::string summarize_response_headers(const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  std::shared_ptr<http_client::HttpTransport> transport_;
  RangeClientOptions options_;
};

}  // namespace patcher_download
