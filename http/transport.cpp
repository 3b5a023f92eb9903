#include "http/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "http/tls_verifier.hpp"
#include "runtime/log.hpp"
#include "runtime/sync/cancel_wake.hpp"
#include "runtime/ascii.hpp"
#include "runtime/backoff.hpp"
#include "runtime/processors.hpp"

namespace http_client {
namespace {
// A transfer pauses once this much waits for its reader and resumes once the
// reader has taken it down below kResumeBelow. Every transfer of a download
// can be that far ahead of its reader at once (the bytes are outside the
// download queue's limit), so it is a few blocks: enough to cover a resume's
// trip to the driver; the rest waits in the socket's buffer.
constexpr std::size_t kPauseAbove = 1u << 20;
constexpr std::size_t kResumeBelow = 512u << 10;
constexpr std::size_t kBlockSize = 256u << 10;
// libcurl's receive buffer (CURLOPT_BUFFERSIZE), one per easy handle for the
// handle's whole life, idle or not: a block's worth, so that a busy socket
// gives one receive per block instead of four (libcurl still hands the
// bytes to the write callback 16 KiB at a time); the handles a transport
// keeps hold 8 MiB at most.
constexpr std::size_t kReceiveBufferSize = 256u << 10;
// Blocks kept for reuse per transport. Received zstd frames stay in their
// blocks until decompressed, so a busy engine holds many at once; a block
// that has to come from the allocator again is first faulted in page by page.
// Enough for the steady turnover, not for the busiest moment: idle blocks
// are memory no work uses.
constexpr std::size_t kFreeBlocks = 32;

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
void ensure_curl() { static GlobalInit once; }

std::string lower(const std::string& s) { return runtime::ascii::lower(s); }

using Block = ByteVector;

// Receive blocks of one transport. A block handed out as a body buffer comes
// back here when its last user lets go of it.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  std::shared_ptr<Block> take() {
    out_.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<Block> block;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        block = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!block) {
      block = std::make_unique<Block>();
      block->reserve(kBlockSize);
    }
    return std::shared_ptr<Block>(block.release(), [pool = shared_from_this()](Block* b) { pool->give(b); });
  }

  // Blocks handed out and not back yet: queued for readers or held by them.
  std::size_t held_bytes() const { return out_.load(std::memory_order_relaxed) * kBlockSize; }

 private:
  void give(Block* raw) {
    std::unique_ptr<Block> block(raw);
    out_.fetch_sub(1, std::memory_order_relaxed);
    if (block->capacity() != kBlockSize) return;
    block->clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < kFreeBlocks) free_.push_back(std::move(block));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Block>> free_;
  std::atomic<std::size_t> out_{0};
};

// The state of one request shared by its reader and the driver thread. The
// easy handle and everything libcurl reads are touched by the driver only
// once the transfer is started; the rest is guarded by `mutex`.
struct TransferState {
  TransferState(std::shared_ptr<BlockPool> blocks, runtime::log::Context log_context, CURL* handle)
      : blocks(std::move(blocks)), log_context(std::move(log_context)), easy(handle) {}
  ~TransferState() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  std::shared_ptr<BlockPool> blocks;
  // The sender's log context: events of this transfer raised on the driver
  // thread (TLS verification, for one) reach the sender's sinks and spans.
  runtime::log::Context log_context;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool follows_redirects = true;
  bool in_multi = false;  // driver thread only

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Block>> chunks;
  std::size_t queued = 0;
  bool paused = false;         // the write callback refused data
  bool resume_posted = false;  // the reader asked the driver to resume
  bool headers_done = false;
  bool finished = false;
  bool released = false;  // the easy handle is off the multi handle for good
  CURLcode result = CURLE_OK;
  long os_errno = 0;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> header_list;

  // The reader is woken for whole blocks only: one wake-up per block instead
  // of one per receive. A partly filled block is handed over at the end of
  // the transfer or once the reader's wait runs out.
  bool full_block_queued() const {
    return chunks.size() > 1 || (!chunks.empty() && chunks.front()->size() == chunks.front()->capacity());
  }

  std::string error_text() const {
    return error_buffer[0] ? fmt::format("{}: {}", curl_easy_strerror(result), error_buffer)
                           : std::string(curl_easy_strerror(result));
  }

  void finish(CURLcode code, long os_error) {
    {
      std::lock_guard lock(mutex);
      finished = true;
      result = code;
      os_errno = os_error;
    }
    cv.notify_all();
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<TransferState*>(user);
    std::size_t len = size * n;
    bool filled = false;  // a block was completed
    {
      std::lock_guard lock(self->mutex);
      if (self->queued > kPauseAbove) {
        self->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      self->headers_done = true;
      self->queued += len;
      while (len > 0) {
        if (self->chunks.empty() || self->chunks.back()->size() == self->chunks.back()->capacity())
          self->chunks.push_back(self->blocks->take());
        Block& block = *self->chunks.back();
        const std::size_t part = std::min(len, block.capacity() - block.size());
        // Grown without zero-filling, then copied in one go.
        const std::size_t at = block.size();
        block.resize(at + part);
        std::memcpy(block.data() + at, data, part);
        data += part;
        len -= part;
        filled = filled || block.size() == block.capacity();
      }
    }
    if (filled) self->cv.notify_all();
    return size * n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<TransferState*>(user);
    const auto len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    bool done_now = false;
    {
      std::lock_guard lock(self->mutex);
      if (self->headers_done) return len;  // trailers
      if (line.starts_with("HTTP/")) {
        self->header_list.clear();
        const auto sp = line.find(' ');
        self->status_line(sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1, 3));
      } else if (line.empty()) {
        const bool interim = self->status >= 100 && self->status < 200;
        bool redirect = false;
        if (self->status >= 300 && self->status < 400 && self->follows_redirects)
          redirect = std::any_of(self->header_list.begin(), self->header_list.end(),
                                 [](const auto& h) { return h.first == "location"; });
        if (!interim && !redirect) self->headers_done = done_now = true;
      } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        self->header_list.emplace_back(lower(std::string(line.substr(0, colon))), std::string(value));
      }
    }
    if (done_now) self->cv.notify_all();
    return len;
  }

 private:
  void status_line(std::string_view code) {
    status = 0;
    for (const char c : code) {
      if (c < '0' || c > '9') break;
      status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
    }
  }
};
}  // namespace

// The transport's libcurl multi handle and the thread that runs it. Every
// call into the multi handle, every pause and resume and every removal of an
// easy handle happens on that thread; others post to it.
// The platform trust store of a transport, built once, on the first TLS
// connection (or the first ask): building it reads every root certificate,
// a cost a run over plain http never has to pay.
class HttpTransport::Trust {
 public:
  Trust(std::optional<std::filesystem::path> os_store_file, std::optional<std::filesystem::path> bundled_roots_file)
      : os_store_file_(std::move(os_store_file)), bundled_roots_file_(std::move(bundled_roots_file)) {}

  // Null when it cannot be built (warned about once).
  const std::shared_ptr<TlsVerifier>& get() {
    std::call_once(once_, [this] {
      auto verifier = TlsVerifier::create(os_store_file_, bundled_roots_file_);
      if (verifier) {
        verifier_ = std::move(*verifier);
      } else {
        runtime::log::warn("patcher_download::http::factory",
                           "building the platform TLS configuration failed; using the HTTP client's own TLS configuration",
                           {runtime::log::field("error", verifier.error())});
      }
    });
    return verifier_;
  }

 private:
  std::optional<std::filesystem::path> os_store_file_;
  std::optional<std::filesystem::path> bundled_roots_file_;
  std::once_flag once_;
  std::shared_ptr<TlsVerifier> verifier_;
};

class HttpTransport::Driver : public std::enable_shared_from_this<Driver> {
 public:
  // `max_idle`: the connections this driver's multi handle keeps, its share
  // of the transport's limit (none: libcurl's default).
  static std::shared_ptr<Driver> start(std::shared_ptr<Trust> trust, std::shared_ptr<BlockPool> blocks,
                                       std::optional<std::uint64_t> max_idle, std::size_t max_idle_handles) {
    std::shared_ptr<Driver> d(new Driver(std::move(trust), std::move(blocks), max_idle, max_idle_handles));
    d->multi_ = curl_multi_init();
    if (d->multi_) {
      curl_multi_setopt(d->multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
      curl_multi_setopt(d->multi_, CURLMOPT_SOCKETDATA, d.get());
      curl_multi_setopt(d->multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
      curl_multi_setopt(d->multi_, CURLMOPT_TIMERDATA, d.get());
      if (max_idle && *max_idle > 0)
        curl_multi_setopt(d->multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(std::min<std::uint64_t>(*max_idle, LONG_MAX)));
    }
    // Connections are cached by the multi handle; the share handle adds name
    // resolutions and TLS sessions.
    d->share_ = curl_share_init();
    if (d->share_) {
      curl_share_setopt(d->share_, CURLSHOPT_LOCKFUNC, &Driver::share_lock);
      curl_share_setopt(d->share_, CURLSHOPT_UNLOCKFUNC, &Driver::share_unlock);
      curl_share_setopt(d->share_, CURLSHOPT_USERDATA, d.get());
      curl_share_setopt(d->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(d->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    d->thread_ = std::thread([self = d] {
      self->io_.run();
      // The last owner may let go of the driver here, on its own thread.
    });
    d->thread_id_ = d->thread_.get_id();
    return d;
  }

  ~Driver() {
    if (thread_.joinable()) {
      if (std::this_thread::get_id() == thread_.get_id())
        thread_.detach();
      else
        thread_.join();
    }
    drop_idle_handles();
    if (multi_) curl_multi_cleanup(multi_);  // only when the thread never ran the shutdown
    if (share_) curl_share_cleanup(share_);
  }

  bool usable() const { return multi_ != nullptr; }

  // An easy handle with every option at its default: one that an earlier
  // transfer of this driver let go of, or a new one (null if that fails).
  CURL* take_handle() {
    {
      std::lock_guard lock(handles_mutex_);
      if (!idle_handles_.empty()) {
        CURL* h = idle_handles_.back();
        idle_handles_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  CURLSH* share() const { return share_; }
  const std::shared_ptr<BlockPool>& blocks() const { return blocks_; }
  std::optional<std::uint64_t> max_idle() const { return max_idle_; }
  bool on_driver_thread() const { return std::this_thread::get_id() == thread_id_; }

  std::size_t idle_handles() const {
    std::lock_guard lock(handles_mutex_);
    return idle_handles_.size();
  }

  // Transfers started on this driver and not yet let go of by their readers.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  void add_load() { load_.fetch_add(1, std::memory_order_relaxed); }
  void drop_load() { load_.fetch_sub(1, std::memory_order_relaxed); }

  template <class F>
  void post(F&& f) {
    boost::asio::post(io_, std::forward<F>(f));
  }

  // Starts the transfer on the multi handle.
  void add(std::shared_ptr<TransferState> t) {
    post([this, t = std::move(t)] {
      runtime::log::ContextGuard scope(t->log_context);
      curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        t->finish(CURLE_FAILED_INIT, 0);
        return;
      }
      t->in_multi = true;
      live_.emplace(t->easy, t.get());
    });
  }

  // Takes the transfer off the multi handle and waits for that: once this
  // returns, libcurl no longer writes into it.
  void release(const std::shared_ptr<TransferState>& t) {
    if (on_driver_thread()) {
      dispose(*t);
      return;
    }
    post([this, t] {
      runtime::log::ContextGuard scope(t->log_context);
      dispose(*t);
      {
        std::lock_guard lock(t->mutex);
        t->released = true;
      }
      t->cv.notify_all();
    });
    std::unique_lock lock(t->mutex);
    t->cv.wait(lock, [&] { return t->released; });
  }

  // Lets a paused transfer receive again.
  void resume(std::shared_ptr<TransferState> t) {
    post([this, t = std::move(t)] {
      {
        std::lock_guard lock(t->mutex);
        t->paused = false;
        t->resume_posted = false;
      }
      if (!t->in_multi) return;
      runtime::log::ContextGuard scope(t->log_context);
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
      collect_done();
    });
  }

  // Closes the multi handle and ends the thread's loop.
  void stop() {
    post([self = shared_from_this()] { self->shut_down(); });
  }
  void join() {
    if (thread_.joinable() && !on_driver_thread()) thread_.join();
  }

 private:
  struct Socket {
    explicit Socket(boost::asio::io_context& io) : descriptor(io) {}
    boost::asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    CURL* easy = nullptr;  // the transfer that last asked for this socket
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  Driver(std::shared_ptr<Trust> trust, std::shared_ptr<BlockPool> blocks, std::optional<std::uint64_t> max_idle,
         std::size_t max_idle_handles)
      : trust_(std::move(trust)),
        blocks_(std::move(blocks)),
        max_idle_(max_idle),
        max_idle_handles_(max_idle_handles),
        timer_(io_) {}

  void detach(TransferState& t) {
    if (t.in_multi) {
      curl_multi_remove_handle(multi_, t.easy);
      t.in_multi = false;
      live_.erase(t.easy);
    }
  }

  void dispose(TransferState& t) {
    detach(t);
    if (t.easy) give_handle(t.easy);
    t.easy = nullptr;
  }

  // Keeps a handle off the multi handle for the next transfer.
  void give_handle(CURL* h) {
    {
      std::lock_guard lock(handles_mutex_);
      if (idle_handles_.size() < max_idle_handles_) {
        idle_handles_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  void drop_idle_handles() {
    std::vector<CURL*> handles;
    {
      std::lock_guard lock(handles_mutex_);
      handles.swap(idle_handles_);
    }
    for (CURL* h : handles) curl_easy_cleanup(h);
  }

  void shut_down() {
    for (auto& [easy, t] : live_) {  // none while the transport has owners
      curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
    }
    live_.clear();
    drop_idle_handles();
    if (multi_) curl_multi_cleanup(multi_);  // closes the cached connections
    multi_ = nullptr;
    for (auto& [fd, socket] : sockets_) forget_socket(*socket);
    sockets_.clear();
    timer_.cancel();
    io_.stop();
  }

  // Acts on a socket under the log context of the transfer that uses it.
  void act_on(curl_socket_t s, const Socket& socket, int flags) {
    const auto it = live_.find(socket.easy);
    if (it == live_.end()) return act(s, flags);
    runtime::log::ContextGuard scope(it->second->log_context);
    act(s, flags);
  }

  void act(curl_socket_t s, int flags) {
    if (!multi_) return;
    int running = 0;
    curl_multi_socket_action(multi_, s, flags, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      auto* t = reinterpret_cast<TransferState*>(priv);
      detach(*t);  // the connection goes back to the cache now
      t->finish(code, os_errno);
    }
  }

  void forget_socket(Socket& socket) {
    socket.gone = true;
    // libcurl closes its sockets itself: the descriptor only gives up its
    // claim (and any wait on it ends as aborted).
    socket.descriptor.release();
  }

  void arm(curl_socket_t s, const std::shared_ptr<Socket>& socket) {
    using boost::asio::posix::descriptor_base;
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      socket->descriptor.async_wait(descriptor_base::wait_read, [this, s, socket](const boost::system::error_code& ec) {
        socket->reading = false;
        if (socket->gone || ec == boost::asio::error::operation_aborted) return;
        act_on(s, *socket, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
        if (!socket->gone) arm(s, socket);
      });
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      socket->descriptor.async_wait(descriptor_base::wait_write, [this, s, socket](const boost::system::error_code& ec) {
        socket->writing = false;
        if (socket->gone || ec == boost::asio::error::operation_aborted) return;
        act_on(s, *socket, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
        if (!socket->gone) arm(s, socket);
      });
    }
  }

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Driver*>(user);
    auto it = self->sockets_.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) {
        self->forget_socket(*it->second);
        self->sockets_.erase(it);
      }
      return 0;
    }
    if (it == self->sockets_.end()) {
      auto socket = std::make_shared<Socket>(self->io_);
      boost::system::error_code ec;
      socket->descriptor.assign(s, ec);
      if (ec) {
        runtime::log::warn("patcher_download::http::transport", "cannot watch a connection's socket",
                           {runtime::log::field("error", ec.message())});
        return -1;
      }
      it = self->sockets_.emplace(s, std::move(socket)).first;
    }
    it->second->wanted = what;
    it->second->easy = easy;
    self->arm(s, it->second);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Driver*>(user);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Driver*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Driver*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  std::shared_ptr<Trust> trust_;  // outlives the connections it configured
  std::shared_ptr<BlockPool> blocks_;
  std::optional<std::uint64_t> max_idle_;
  std::size_t max_idle_handles_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  boost::asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, TransferState*> live_;
  mutable std::mutex handles_mutex_;
  std::vector<CURL*> idle_handles_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::atomic<std::size_t> load_{0};
};

namespace {
CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user) {
  const auto& verifier = static_cast<HttpTransport::Trust*>(user)->get();
  // No platform store (only reached through a redirect from http, since an
  // https request checks first): refused rather than trusting nothing.
  if (!verifier) return CURLE_SSL_CACERT_BADFILE;
  return verifier->configure(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CIPHER;
}

// The body a caller reads: pulls from the transfer's queue, and takes the
// transfer off the driver when it goes.
class CurlTransfer final : public BodySource {
 public:
  CurlTransfer(std::shared_ptr<HttpTransport> owner, std::shared_ptr<HttpTransport::Driver> driver,
               runtime::CancellationToken token)
      : owner_(std::move(owner)),
        driver_(std::move(driver)),
        token_(std::move(token)),
        state_(std::make_shared<TransferState>(driver_->blocks(), runtime::log::current(), driver_->take_handle())) {
    driver_->add_load();
  }
  ~CurlTransfer() override {
    wake_.reset();
    if (started_) driver_->release(state_);
    driver_->drop_load();
  }

  CURL* easy() { return state_->easy; }
  TransferState& state() { return *state_; }

  void start() {
    curl_easy_setopt(state_->easy, CURLOPT_WRITEFUNCTION, &TransferState::on_write);
    curl_easy_setopt(state_->easy, CURLOPT_WRITEDATA, state_.get());
    curl_easy_setopt(state_->easy, CURLOPT_HEADERFUNCTION, &TransferState::on_header);
    curl_easy_setopt(state_->easy, CURLOPT_HEADERDATA, state_.get());
    wake_.reset(new runtime::CancellationCallback(runtime::sync::wake_on_cancel(token_, state_->mutex, state_->cv)));
    started_ = true;
    driver_->add(state_);
  }

  enum class HeaderWait { Ready, Done, TimedOut, Cancelled };
  HeaderWait wait_headers(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    const auto ready = [&] { return s.headers_done || s.finished || token_.is_cancelled(); };
    if (deadline)
      s.cv.wait_until(lock, *deadline, ready);
    else
      s.cv.wait(lock, ready);
    if (s.headers_done) return HeaderWait::Ready;
    if (s.finished) return HeaderWait::Done;
    if (token_.is_cancelled()) return HeaderWait::Cancelled;
    return HeaderWait::TimedOut;
  }

  BodyItem next(std::chrono::milliseconds wait) override {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    // A paused transfer adds nothing until the reader has taken enough to
    // resume it, so a partly filled block is taken at once then.
    s.cv.wait_for(lock, wait, [&] {
      return s.full_block_queued() || (s.paused && !s.chunks.empty()) || s.finished || token_.is_cancelled();
    });
    // A cancelled reader hears the cancel before more bytes: a fast body would
    // otherwise keep it reading to the end.
    if (token_.is_cancelled()) return BodyItem{BodyItem::Kind::Pending, nullptr, {}};
    if (!s.chunks.empty()) {
      Buffer data = std::move(s.chunks.front());
      s.chunks.pop_front();
      s.queued -= data->size();
      if (s.paused && !s.resume_posted && s.queued < kResumeBelow) {
        s.resume_posted = true;
        driver_->resume(state_);
      }
      return BodyItem{BodyItem::Kind::Data, std::move(data), {}};
    }
    if (s.finished) {
      if (s.result == CURLE_OK) return BodyItem{BodyItem::Kind::End, nullptr, {}};
      const CURLcode result = s.result;
      const long os_errno = s.os_errno;
      const std::string text = s.error_text();
      lock.unlock();
      if (report_failure) return BodyItem{BodyItem::Kind::Error, nullptr, report_failure(static_cast<int>(result), text, static_cast<int>(os_errno))};
      return BodyItem{BodyItem::Kind::Error, nullptr,
                      BodyStreamError{runtime::IoError::custom(runtime::IoErrorKind::Other, text), true}};
    }
    return BodyItem{BodyItem::Kind::Pending, nullptr, {}};
  }

  // Read once the transfer has finished or its headers are complete.
  CURLcode result() {
    std::lock_guard lock(state_->mutex);
    return state_->result;
  }
  std::uint16_t status() {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }
  std::vector<std::pair<std::string, std::string>> take_headers() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->header_list);
  }
  std::string error_text() {
    std::lock_guard lock(state_->mutex);
    return state_->error_text();
  }

  // Filled in by the range client: the report text maker for body failures.
  std::function<BodyStreamError(int, const std::string&, int)> report_failure;

 private:
  std::shared_ptr<HttpTransport> owner_;  // keeps the driver's thread and connections alive
  std::shared_ptr<HttpTransport::Driver> driver_;
  runtime::CancellationToken token_;
  std::shared_ptr<TransferState> state_;
  std::unique_ptr<runtime::CancellationCallback> wake_;
  bool started_ = false;
};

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
  config.pool_idle_timeout = kDefaultPoolIdleTimeout;
  return config;
}

HttpTransport::HttpTransport(HttpClientConfig config) : config_(std::move(config)) {}

HttpTransport::~HttpTransport() {
  for (auto& driver : drivers_) driver->stop();
  for (auto& driver : drivers_) driver->join();  // on a driver's own thread, that thread ends by itself after this task
}

std::size_t transport_driver_count(unsigned cores) { return std::clamp<std::size_t>(cores / 2, 1, 4); }

std::vector<std::optional<std::uint64_t>> transport_idle_limits(std::optional<std::uint64_t> max_idle,
                                                                std::size_t drivers) {
  drivers = std::max<std::size_t>(drivers, 1);
  // No limit, or no idle connections at all: every driver keeps the same.
  if (!max_idle || *max_idle == 0) return std::vector<std::optional<std::uint64_t>>(drivers, max_idle);
  // Fewer drivers than idle connections allowed: each keeps at least one, so
  // that requests made one after another on a driver reuse its connection.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*max_idle, drivers));
  std::vector<std::optional<std::uint64_t>> limits;
  for (std::size_t i = 0; i < n; ++i) limits.emplace_back(*max_idle / n + (i < *max_idle % n ? 1 : 0));
  return limits;
}

const std::shared_ptr<HttpTransport::Driver>& HttpTransport::pick_driver() const {
  // The least busy; ties go to the first, so requests made one after another
  // all use the first driver and its cached connections.
  const auto* best = &drivers_.front();
  for (const auto& d : drivers_)
    if (d->load() < (*best)->load()) best = &d;
  return *best;
}

std::shared_ptr<HttpTransport> HttpTransport::create(HttpClientConfig config) {
  ensure_curl();
  std::shared_ptr<HttpTransport> t(new HttpTransport(std::move(config)));
  if (t->config_.platform_tls) {
    t->trust_ = std::make_shared<Trust>(t->config_.os_trust_store_file, t->config_.bundled_roots_file);
  }
  auto blocks = std::make_shared<BlockPool>();
  // The idle connections the drivers keep add up to the transport's limit,
  // and their idle easy handles to the transport's few.
  const auto limits =
      transport_idle_limits(t->config_.pool_max_idle_per_host, transport_driver_count(runtime::usable_processors()));
  const std::size_t handles = std::max<std::size_t>(kTransportIdleHandles / limits.size(), 1);
  for (const auto& limit : limits) t->drivers_.push_back(Driver::start(t->trust_, blocks, limit, handles));
  return t;
}

std::size_t HttpTransport::idle_handles() const {
  std::size_t n = 0;
  for (const auto& d : drivers_) n += d->idle_handles();
  return n;
}

std::size_t HttpTransport::held_block_bytes() const { return drivers_.front()->blocks()->held_bytes(); }

std::shared_ptr<TlsVerifier> HttpTransport::verifier() const { return trust_ ? trust_->get() : nullptr; }

std::expected<TransportResponse, SendFailure> HttpTransport::send_once(const TransportRequest& request,
                                                                       const SendOptions& options, bool& transient) {
  transient = false;
  const auto& driver = pick_driver();
  if (!driver->usable())
    return std::unexpected(SendFailure{SendFailure::Kind::Error, "cannot create a transfer"});
  auto transfer = std::make_unique<CurlTransfer>(shared_from_this(), driver, options.token);
  CURL* h = transfer->easy();
  if (!h) return std::unexpected(SendFailure{SendFailure::Kind::Error, "cannot create a transfer"});
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.method == "POST") {
    // The size first, so a body holding zero bytes is sent whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else if (request.method == "HEAD") {
    // Headers only: libcurl must not wait for the body the length announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer->state().error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferSize));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, config_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(config_.max_redirects));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
  if (config_.request_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.request_timeout->count()));
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, config_.tcp_nodelay ? 1L : 0L);
  if (config_.tcp_keepalive) {
    const long secs = std::max<long>(1, static_cast<long>(config_.tcp_keepalive->count() / 1000));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   config_.allow_http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  // No Accept-Encoding of libcurl's own unless the request asks for decoding
  // (see TransportRequest::decode_content); otherwise only a configured value
  // is sent.
  if (const auto max_idle = driver->max_idle()) {
    if (*max_idle == 0)
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    else
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(std::min<std::uint64_t>(*max_idle, LONG_MAX)));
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
  if (driver->share()) curl_easy_setopt(h, CURLOPT_SHARE, driver->share());
  // An https request builds the trust store now, so that one that cannot be
  // built leaves libcurl's own configuration in place; a plain one leaves it
  // to a redirect's first TLS connection, if any.
  const bool tls = request.url.size() >= 6 && lower(request.url.substr(0, 6)) == "https:";
  if (trust_ && (!tls || trust_->get())) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust_.get());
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
  if (!has_encoding && config_.accept_encoding) {
    list = curl_slist_append(list, ("accept-encoding: " + *config_.accept_encoding).c_str());
  } else if (!has_encoding && request.decode_content) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  }
  transfer->state().headers = list;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  const auto& user_agent = request.user_agent ? request.user_agent : config_.user_agent;
  if (user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent->c_str());
  transfer->report_failure = request.report_failure;
  transfer->state().follows_redirects = config_.max_redirects > 0;
  transfer->start();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.header_timeout)
    deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*options.header_timeout);
  switch (transfer->wait_headers(deadline)) {
    case CurlTransfer::HeaderWait::TimedOut:
      return std::unexpected(SendFailure{SendFailure::Kind::HeaderTimeout, {}});
    case CurlTransfer::HeaderWait::Cancelled:
      return std::unexpected(SendFailure{SendFailure::Kind::Cancelled, {}});
    case CurlTransfer::HeaderWait::Done:
      if (transfer->result() != CURLE_OK) {
        transient = transient_code(transfer->result());
        return std::unexpected(SendFailure{SendFailure::Kind::Error, transfer->error_text()});
      }
      break;
    case CurlTransfer::HeaderWait::Ready:
      break;
  }
  TransportResponse response;
  response.status = transfer->status();
  response.raw_headers = transfer->take_headers();
  transient = response.status >= 500 || response.status == 408 || response.status == 429;
  response.body = std::move(transfer);
  return response;
}

std::expected<TransportResponse, SendFailure> HttpTransport::send(const TransportRequest& request,
                                                                  const SendOptions& options) {
  const std::uint32_t max_retries = config_.retry ? config_.retry->max_retries : 0;
  // Seeded only once a retry waits: seeding it reads the system's entropy,
  // work most requests, which get no retry, need not do.
  std::optional<std::mt19937_64> rng;
  for (std::uint32_t n = 0;; ++n) {
    bool transient = false;
    auto outcome = send_once(request, options, transient);
    const bool ok_status = outcome && outcome->status >= 200 && outcome->status <= 299;
    if (ok_status || !transient || n >= max_retries) return outcome;
    const auto& r = *config_.retry;
    const double bound_ms = runtime::capped_backoff(static_cast<double>(r.min_interval.count()),
                                                    static_cast<double>(r.max_interval.count()), n);
    if (!rng) rng.emplace(std::random_device{}());
    const auto wait = std::chrono::duration<double, std::milli>(bound_ms * std::uniform_real_distribution<double>(0, 1)(*rng));
    runtime::log::warn("patcher_download::http::retry",
                       fmt::format("Retry attempt #{}. Sleeping {:.3f}s before the next attempt", n + 1,
                                   std::chrono::duration<double>(wait).count()));
    outcome = {};  // the previous response's connection goes back before the wait
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    std::mutex mutex;
    std::condition_variable cv;
    const auto wake = runtime::sync::wake_on_cancel(options.token, mutex, cv);
    bool cancelled = false;
    {
      std::unique_lock lock(mutex);
      cancelled = cv.wait_until(lock, until, [&] { return options.token.is_cancelled(); });
    }
    if (cancelled) return std::unexpected(SendFailure{SendFailure::Kind::Cancelled, {}});
  }
}

}  // namespace http_client
