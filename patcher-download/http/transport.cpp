/*
 * Sends an HTTP request through libcurl and hands the response back once its headers are in, with
 * the body still on its way. send repeats send_once until an attempt succeeds, fails for good or
 * uses up the retries; send_once sets up a CurlTransfer, waits for the headers and gives the
 * transfer away as the response body. libcurl's callbacks fill the chunk queue only while
 * wait_headers or next runs, so a body that nobody reads makes no progress here. Transfers of one
 * HttpTransport share connections, DNS results and TLS sessions, and each keeps the transport
 * alive.
 */
#include "patcher-download/http/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <deque>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "patcher-download/http/tls_verifier.hpp"
#include "runtime/log.hpp"

namespace patcher_download {
namespace {
constexpr std::size_t kPauseAbove = 8u << 20;   // bytes queued before the transfer pauses
// Well under kPauseAbove, so a paused transfer resumes only after the reader has drained about 6
// MiB and does not flip between the two states with each chunk.
constexpr std::size_t kResumeBelow = 2u << 20;

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// The function-local static runs curl_global_init once, even if several threads get here together:
// the language makes the others wait for it.
void ensure_curl() { static GlobalInit once; }

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

// State behind the share handle, with one mutex for each kind of data libcurl may lock. The
// destructor body runs before locks is destroyed, so the lock callbacks still find their mutexes
// during curl_share_cleanup.
struct HttpTransport::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {
// The kind of data picks the mutex. The access mode is ignored, so readers lock exclusively too;
// share_unlock is not told the mode and could not tell the two apart.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpTransport::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpTransport::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Runs while libcurl prepares the TLS context for a connection. A false from configure becomes an
// error code, which makes libcurl give up the connection rather than go on with a half-configured
// context.
CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user) {
  auto* verifier = static_cast<TlsVerifier*>(user);
  return verifier->configure(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CIPHER;
}

// One transfer: the easy handle, its own multi handle, received chunks.
class CurlTransfer final : public BodySource {
 public:
  CurlTransfer(std::shared_ptr<HttpTransport> owner, runtime::CancellationToken token)
      : owner_(std::move(owner)), token_(std::move(token)) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
  }
  // The order matters: the easy handle leaves the multi handle before either is freed, and the
  // header list goes after the easy handle, which refers to it without a copy. owner_ is released
  // only after this body, so the share handle outlives the easy handle attached to it.
  ~CurlTransfer() override {
    wake_.reset();  // no wake-up may reach the multi handle once it goes
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  CURL* easy() { return easy_; }
  void set_headers(curl_slist* list) { headers_ = list; }

  // Registers the callbacks and the handle; no request goes out until drive performs the first
  // step. added_ also tells the destructor whether the easy handle has to be removed again.
  bool start() {
    if (!easy_ || !multi_) return false;
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    // curl_multi_wakeup may be called from another thread. It ends a curl_multi_poll in progress,
    // so a cancellation is noticed at once instead of when the wait runs out.
    wake_.emplace(token_.stop_token(), [m = multi_] { curl_multi_wakeup(m); });
    return added_;
  }

  // Drives the transfer until the response headers are complete.
  enum class HeaderWait { Ready, Done, TimedOut, Cancelled };
  // The order of the checks decides the outcome: complete headers win over a failure or a
  // cancellation, so a transfer that broke after its headers gives Ready and its error reaches the
  // reader through next. Done means the transfer ended first, with or without an error. Without a
  // deadline, only cancellation or the end of the transfer stops the wait.
  HeaderWait wait_headers(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      if (headers_done_) return HeaderWait::Ready;
      if (finished_) return HeaderWait::Done;
      if (token_.is_cancelled()) return HeaderWait::Cancelled;
      auto wait = std::chrono::milliseconds(1000);
      if (deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) return HeaderWait::TimedOut;
        // Rounded up, so 0.4 ms left gives a wait of 1 ms, not 0. The cap of 1000 ms makes the
        // loop repeat its checks even on a silent connection.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      drive(wait);
    }
  }

  // Hands out queued chunks first, then the end or the error, and only then drives the transfer,
  // so bytes received before a failure or a cancellation still reach the reader. Once the queue is
  // empty and the transfer finished, each further call repeats End or Error. Pending stands for an
  // expired wait as well as a cancelled token. A wait of zero drives nothing.
  BodyItem next(std::chrono::milliseconds wait) override {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (!chunks_.empty()) {
        BodyItem item{BodyItem::Kind::Data, std::move(chunks_.front()), {}};
        chunks_.pop_front();
        queued_ -= item.data->size();
        // Checked each time a chunk leaves the queue. An empty queue has queued_ at 0, below the
        // limit, so a transfer cannot stay paused with nothing left to read.
        if (paused_ && queued_ < kResumeBelow) {
          // Cleared before the call, because curl_easy_pause may deliver held data through
          // on_write, which can set the flag again.
          paused_ = false;
          curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
        return item;
      }
      if (finished_) {
        if (result_ == CURLE_OK) return BodyItem{BodyItem::Kind::End, nullptr, {}};
        return BodyItem{BodyItem::Kind::Error, nullptr, failure()};
      }
      const auto now = std::chrono::steady_clock::now();
      if (token_.is_cancelled() || now >= deadline) return BodyItem{BodyItem::Kind::Pending, nullptr, {}};
      drive(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
  }

  CURLcode result() const { return result_; }
  bool finished() const { return finished_; }
  std::uint16_t status() const { return status_; }
  std::vector<std::pair<std::string, std::string>> take_headers() { return std::move(headers_list_); }
  std::string error_text() const {
    // An empty buffer means libcurl gave no detail for this failure, so the general text for the
    // code stands alone.
    return error_buffer_[0] ? fmt::format("{}: {}", curl_easy_strerror(result_), error_buffer_)
                            : std::string(curl_easy_strerror(result_));
  }
  char* error_buffer() { return error_buffer_; }

  // Filled in by the range client: the report text maker for body failures.
  std::function<BodyStreamError(int, const std::string&, int)> report_failure;

 private:
  // Builds the error that next returns for a broken body. With report_failure set, it receives the
  // curl code, the text and the operating system's errno; without it the text is wrapped as it is
  // and the errno is dropped.
  BodyStreamError failure() {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    if (report_failure) return report_failure(static_cast<int>(result_), error_text(), static_cast<int>(os_errno));
    return BodyStreamError{runtime::IoError::custom(runtime::IoErrorKind::Other, error_text()), true};
  }

  // One step of the transfer. It performs first, because a new or just resumed transfer can have
  // work that no socket event would announce. Only if that step neither ended the transfer nor
  // left a chunk queued does it wait for activity, at most for the given time, and perform once
  // more.
  void drive(std::chrono::milliseconds wait) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    if (!collect() && !finished_ && !headers_done_after_data()) {
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
      curl_multi_perform(multi_, &running);
      collect();
    }
  }
  // Lets drive skip the poll when a chunk is already queued, so the reader gets it without a wait.
  bool headers_done_after_data() const { return !chunks_.empty(); }

  // Empties the message queue. The multi handle holds a single easy handle, so a CURLMSG_DONE can
  // only be about this transfer. The result is copied because msg does not stay valid through
  // later calls on the handles.
  bool collect() {
    int left = 0;
    bool any = false;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
        any = true;
      }
    }
    return any;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const auto len = size * n;
    // Tests the bytes queued before this delivery, so the queue can pass 8 MiB by one delivery. It
    // must return before anything is stored: libcurl keeps the refused data and delivers it again
    // after the resume, and storing it here would double it.
    if (self->queued_ > kPauseAbove) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->headers_done_ = true;
    // A copy is needed because libcurl reuses its own buffer once the callback returns.
    auto buf = std::make_shared<std::vector<std::uint8_t>>(reinterpret_cast<std::uint8_t*>(data),
                                                           reinterpret_cast<std::uint8_t*>(data) + len);
    self->queued_ += len;
    self->chunks_.push_back(std::move(buf));
    return len;
  }

  // Gets one header line per call. The return value must equal the length received, or libcurl
  // aborts the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const auto len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new response, so the headers of an earlier redirect or interim answer
    // are thrown away. The three characters after the first space are the code: "HTTP/1.1 206
    // Partial Content" gives 206, and a line without a space gives 0.
    if (line.starts_with("HTTP/")) {
      self->headers_list_.clear();
      const auto sp = line.find(' ');
      self->status_ = sp == std::string_view::npos ? 0 : static_cast<std::uint16_t>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
    } else if (line.empty()) {
      // The blank line ends a header block, but not the wait if another response is to follow:
      // after a 1xx, or after a 3xx with a location header that libcurl will follow. A 304 without
      // location counts as complete.
      const bool interim = self->status_ >= 100 && self->status_ < 200;
      bool redirect = false;
      if (self->status_ >= 300 && self->status_ < 400 && self->follows_redirects)
        redirect = std::any_of(self->headers_list_.begin(), self->headers_list_.end(),
                               [](const auto& h) { return h.first == "location"; });
      if (!interim && !redirect) self->headers_done_ = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // Names are stored in lower case, which the search for "location" above relies on. Repeated
      // headers stay separate entries in the order received.
      self->headers_list_.emplace_back(lower(std::string(line.substr(0, colon))), std::string(value));
    }
    return len;
  }

 public:
  // Must match CURLOPT_FOLLOWLOCATION. If true while libcurl does not follow, a redirect's headers
  // would not end the wait; if false while it does, they would be taken for the final ones.
  bool follows_redirects = true;

 private:
  std::shared_ptr<HttpTransport> owner_;  // keeps the connection cache alive
  runtime::CancellationToken token_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  std::optional<runtime::CancellationCallback> wake_;
  std::deque<Buffer> chunks_;
  // Sum of the sizes in chunks_, changed together with it in on_write and next. The callbacks run
  // inside libcurl calls on the thread that drives the transfer, so this state has no lock.
  std::size_t queued_ = 0;
  bool paused_ = false;
  bool headers_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_list_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

// Picks the failures worth another attempt: timeouts and connections that failed or broke off. The
// rest, such as an unknown host or a bad certificate, counts as permanent.
bool transient_code(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}
}  // namespace

HttpClientConfig build_client_config(bool allow_http2) {
  HttpClientConfig config;
  config.allow_http2 = allow_http2;
  return config;
}

HttpTransport::HttpTransport(HttpClientConfig config) : config_(std::move(config)), shared_(std::make_shared<Shared>()) {}

HttpTransport::~HttpTransport() = default;

// A verifier that cannot be built is not fatal: verifier_ stays empty and send_once leaves
// libcurl's TLS settings alone. Without a share handle, transfers simply share nothing. The
// instance has to live in a shared_ptr because send_once calls shared_from_this.
std::shared_ptr<HttpTransport> HttpTransport::create(HttpClientConfig config) {
  ensure_curl();
  std::shared_ptr<HttpTransport> t(new HttpTransport(std::move(config)));
  if (t->config_.platform_tls) {
    auto verifier = TlsVerifier::create(t->config_.os_trust_store_file, t->config_.bundled_roots_file);
    if (verifier) {
      t->verifier_ = std::move(*verifier);
    } else {
      runtime::log::warn("patcher_download::http::factory",
                         "building the platform TLS configuration failed; using the HTTP client's own TLS configuration",
                         {runtime::log::field("error", verifier.error())});
    }
  }
  auto& sh = *t->shared_;
  sh.share = curl_share_init();
  if (sh.share) {
    curl_share_setopt(sh.share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(sh.share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    // The callbacks get the Shared object itself, which stays at one address for as long as the
    // share handle exists.
    curl_share_setopt(sh.share, CURLSHOPT_USERDATA, &sh);
    curl_share_setopt(sh.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  return t;
}

// Makes a single attempt. transient tells send whether a retry makes sense; it can be true
// together with a valid response, for example a 503. On each early return the transfer is
// destroyed, which ends the request and frees its handles.
std::expected<TransportResponse, SendFailure> HttpTransport::send_once(const TransportRequest& request,
                                                                       const SendOptions& options, bool& transient) {
  transient = false;
  auto transfer = std::make_unique<CurlTransfer>(shared_from_this(), options.token);
  CURL* h = transfer->easy();
  if (!h) return std::unexpected(SendFailure{SendFailure::Kind::Error, DownloadError::HttpRequest{"cannot create a transfer"}});
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The buffer has to outlive the handle that writes to it; being a member of the transfer that
  // owns the handle, it does.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer->error_buffer());
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With max_redirects at 0 a 3xx answer is returned to the caller as it is, not reported as an
  // error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, config_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(config_.max_redirects));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
  // Limits the whole transfer including the body, unlike header_timeout, which ends with the
  // headers.
  if (config_.request_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.request_timeout->count()));
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, config_.tcp_nodelay ? 1L : 0L);
  if (config_.tcp_keepalive) {
    // libcurl takes whole seconds here: a count of 15000 gives 15, and 500 would give 0 but is
    // raised to 1.
    const long secs = std::max<long>(1, static_cast<long>(config_.tcp_keepalive->count() / 1000));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // 2TLS offers HTTP/2 only over TLS; plain http URLs stay on HTTP/1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   config_.allow_http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  // No Accept-Encoding of libcurl's own unless the request asks for decoding
  // (see TransportRequest::decode_content); otherwise only a configured value
  // is sent.
  if (config_.pool_max_idle_per_host) {
    if (*config_.pool_max_idle_per_host == 0)
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    else
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS,
                       static_cast<long>(std::min<std::uint64_t>(*config_.pool_max_idle_per_host, LONG_MAX)));
  }
  if (config_.pool_idle_timeout) {
    // libcurl counts whole seconds; a limit below one second closes the
    // connection after each use.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*config_.pool_idle_timeout).count();
    if (secs <= 0)
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    else
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(secs));
  }
  if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  if (verifier_) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clears libcurl's default CA locations, so the trust settings come from the verifier through
    // ssl_ctx_callback. The raw verifier pointer stays valid because the transfer holds the
    // transport.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, verifier_.get());
  }
  curl_slist* list = nullptr;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (lower(name) == "accept") has_accept = true;
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  if (!has_accept) list = curl_slist_append(list, "accept: */*");
  const bool has_encoding = std::any_of(request.headers.begin(), request.headers.end(),
                                        [](const auto& h) { return lower(h.first) == "accept-encoding"; });
  // The request's own header wins, then the configured value, then libcurl's decoding. In the
  // first two cases libcurl is not told to decode, so the body arrives as the server sent it.
  if (!has_encoding && config_.accept_encoding) {
    list = curl_slist_append(list, ("accept-encoding: " + *config_.accept_encoding).c_str());
  } else if (!has_encoding && request.decode_content) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  }
  // From here the transfer owns the list and frees it, also when start fails.
  transfer->set_headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  const auto& user_agent = request.user_agent ? request.user_agent : config_.user_agent;
  if (user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent->c_str());
  transfer->report_failure = request.report_failure;
  transfer->follows_redirects = config_.max_redirects > 0;
  if (!transfer->start())
    return std::unexpected(SendFailure{SendFailure::Kind::Error, DownloadError::HttpRequest{"cannot start the transfer"}});

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The clock starts after the set-up and covers connecting and redirects too. Each retry gets a
  // new deadline.
  if (options.header_timeout)
    deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*options.header_timeout);
  switch (transfer->wait_headers(deadline)) {
    case CurlTransfer::HeaderWait::TimedOut:
      // The kind tells a timeout from a cancellation, as both carry the same error value.
      // transient is still false, so send does not retry either.
      return std::unexpected(SendFailure{SendFailure::Kind::HeaderTimeout, DownloadError::Cancelled{}});
    case CurlTransfer::HeaderWait::Cancelled:
      return std::unexpected(SendFailure{SendFailure::Kind::Cancelled, DownloadError::Cancelled{}});
    case CurlTransfer::HeaderWait::Done:
      if (transfer->result() != CURLE_OK) {
        transient = transient_code(transfer->result());
        return std::unexpected(SendFailure{SendFailure::Kind::Error, DownloadError::HttpRequest{transfer->error_text()}});
      }
      break;
    case CurlTransfer::HeaderWait::Ready:
      break;
  }
  TransportResponse response;
  response.status = transfer->status();
  // Headers and status are read before the transfer moves into the response as its body.
  response.raw_headers = transfer->take_headers();
  transient = response.status >= 500 || response.status == 408 || response.status == 429;
  response.body = std::move(transfer);
  return response;
}

// max_retries counts the attempts after the first, so 3 allows four requests. When they are used
// up the last outcome is returned as it is, so a final 503 comes back as a response, not as a
// failure.
std::expected<TransportResponse, SendFailure> HttpTransport::send(const TransportRequest& request,
                                                                  const SendOptions& options) {
  const std::uint32_t max_retries = config_.retry ? config_.retry->max_retries : 0;
  std::mt19937_64 rng(std::random_device{}());
  for (std::uint32_t n = 0;; ++n) {
    bool transient = false;
    auto outcome = send_once(request, options, transient);
    const bool ok_status = outcome && outcome->status >= 200 && outcome->status <= 299;
    if (ok_status || !transient || n >= max_retries) return outcome;
    // Reached only with max_retries above 0, hence only with config_.retry set.
    const auto& r = *config_.retry;
    // The bound doubles with each attempt up to max_interval, and the wait is a random part of it.
    // With 1000 ms and 30000 ms as limits the bounds run 1000, 2000, 4000, 8000, 16000, then 30000
    // instead of 32000.
    const double bound_ms = std::min<double>(static_cast<double>(r.max_interval.count()),
                                             static_cast<double>(r.min_interval.count()) * std::pow(2.0, n));
    const auto wait = std::chrono::duration<double, std::milli>(bound_ms * std::uniform_real_distribution<double>(0, 1)(rng));
    runtime::log::warn("patcher_download::http::retry",
                       fmt::format("Retry attempt #{}. Sleeping {:.3f}s before the next attempt", n + 1,
                                   std::chrono::duration<double>(wait).count()));
    outcome = {};  // the previous response's connection goes back before the wait
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    // Sleeps in slices of at most 20 ms, so a cancellation does not have to wait for the whole
    // back-off.
    while (std::chrono::steady_clock::now() < until) {
      if (options.token.is_cancelled()) return std::unexpected(SendFailure{SendFailure::Kind::Cancelled, DownloadError::Cancelled{}});
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
  }
}

}  // namespace patcher_download
