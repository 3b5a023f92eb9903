/*
 * Finds out which runtime dependencies of a product still need installing, and installs them one
 * at a time. The listing turns registry metadata and the settings file into PendingDependency
 * values; the installing coroutine takes one of them through download, hash check, storage,
 * installer run and settings entry. File access, HTTP and the installer process run as blocking
 * jobs on the service's pool, while the coroutines put the jobs in order and turn failures into
 * AgentError. The settings entry is written last, so a failure in an earlier step leaves the
 * settings as they were, and an intact stored installer can be reused by the next listing.
 */
#include "duskline/runtime_dependencies/service.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>

#include "duskline/config/sidecar_config.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/runtime_dependencies/errors.hpp"
#include "duskline/runtime_dependencies/installer_process.hpp"
#include "duskline/state/app_state.hpp"
#include "http/transport.hpp"
#include "platform/paths/path_text.hpp"
#include "platform/process_text.hpp"
#include "runtime/ascii.hpp"
#include "runtime/async/race.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::runtime_dependencies {
namespace {

using errors::AgentError;
using errors::AgentResult;
using runtime::log::field;
constexpr std::string_view kDependencyServiceTarget = "duskline::runtime_dependencies::service";

std::string trimmed_text(std::string_view text) { return std::string(platform::paths::trim_unicode(text)); }


// Covers only a job that gave no result, because it was cancelled, died or did not run. An error
// the job itself returned sits one level deeper in the result, and the callers handle it
// separately.
AgentError service_task_failure(const runtime::BlockingError& e, std::string_view what) {
  if (e.kind == runtime::BlockingErrorKind::Cancelled) return AgentError::message(std::string(what) + " was cancelled");
  return AgentError::message(e.join_failure ? e.join_failure->description : std::string("the task did not run"))
      .with_context("joining " + std::string(what));
}

// The last segment of the URL's path; a parse failure is the parser's text.
std::expected<std::string, std::string> url_file_name(const std::string& url) {
  // The handle is released by hand, so each return after this point needs its own
  // curl_url_cleanup.
  CURLU* u = curl_url();
  if (!u) return std::unexpected(std::string("out of memory"));
  // The flag lets a URL parse even when libcurl cannot fetch its scheme; only the name is wanted
  // here, and the request itself can reject the scheme later.
  const CURLUcode set = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(std::string(curl_url_strerror(set)));
  }
  char* path = nullptr;
  std::string name;
  // The path excludes the query, so "/x/setup.exe?v=2" gives "setup.exe". Flags of 0 mean no URL
  // decoding: "a%20b.exe" keeps its "%20". A path ending in a slash gives an empty name, which the
  // listing rejects.
  if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && path) {
    const std::string_view p(path);
    const auto slash = p.rfind('/');
    name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    // libcurl allocated the path and the caller must free it. The name was copied out first,
    // because p only views this memory.
    curl_free(path);
  }
  curl_url_cleanup(u);
  return name;
}

// Whether an intact copy is at `path`: NotFound is no copy; other failures
// are returned.
platform::IoResult<bool> cached_copy_matches(const std::filesystem::path& path, const std::string& expected_hash) {
  auto file = platform::process::StartableFile::open(path);
  if (!file) {
    // A folder above it that is missing, or is a file, means no copy too.
    if (file.error().kind == runtime::IoErrorKind::NotFound || file.error().raw_os_error == ENOTDIR) return false;
    // A copy that exists but cannot be opened, for example for lack of permission, stops the
    // listing instead of leading to a fresh download.
    return std::unexpected(std::move(file.error()));
  }
  auto digest = sha256_of(*file);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // An exact text comparison, so expected_hash must already have gone through normalized_hash. A
  // copy with another digest counts as no copy and is replaced once a new download is stored.
  return *digest == expected_hash;
}

// The exact length a 2xx answer to HEAD announces; 0 otherwise.
std::uint64_t probe_size(const patcher_download::HttpRangeClient& http, const std::string& url) {
  // A failed probe is not an error. The 0 stands for "unknown", and the length announced by the
  // later GET can still fill the gap through record_download_length.
  patcher_download::HttpRangeRequest request;
  request.url = url;
  request.method = "HEAD";
  auto sent = http.send_range_request(std::move(request), patcher_download::SendOptions{});
  if (!sent || sent->status < 200 || sent->status > 299) return 0;
  return sent->content_length.value_or(0);
}

using AttemptResult = std::expected<std::vector<std::uint8_t>, RuntimeDependencyError>;

// Makes one complete GET on a pool thread and keeps the whole body in memory; nothing is resumed
// from an earlier attempt. Transport and body failures become Download errors with the id and URL,
// a status outside 200..299 becomes Fatal, and the caller asks is_transient whether to try again.
AttemptResult download_attempt(const patcher_download::HttpRangeClient& http, const PendingDependency& pending,
                               PendingDependencyProgress& progress) {
  const auto& dep = pending.dependency;
  auto failed = [&](patcher_download::DownloadError error) {
    return std::unexpected(RuntimeDependencyError{RuntimeDependencyError::Download{dep.id, dep.url, std::move(error)}});
  };
  patcher_download::HttpRangeRequest request;
  request.url = dep.url;
  auto sent = http.send_range_request(std::move(request), patcher_download::SendOptions{});
  if (!sent) {
    // Each kind returns, so the code below the switch can rely on a response being there.
    switch (sent.error().kind) {
      case patcher_download::SendFailure::Kind::Error: return failed(std::move(sent.error().error));
      case patcher_download::SendFailure::Kind::HeaderTimeout:
        return failed(patcher_download::DownloadError::HttpRequest{"timed out waiting for the response headers"});
      case patcher_download::SendFailure::Kind::Cancelled: return failed(patcher_download::DownloadError::Cancelled{});
    }
  }
  if (sent->status < 200 || sent->status > 299)
    return std::unexpected(RuntimeDependencyError{RuntimeDependencyError::Fatal{http_status_error(dep.id, sent->status)}});
  // When the HEAD probe learned nothing and this answer announces 5000 bytes, the size grows from
  // 0 to 5000 here.
  if (sent->content_length) progress.record_download_length(*sent->content_length);
  std::vector<std::uint8_t> body;
  if (sent->content_length) body.reserve(*sent->content_length);
  for (;;) {
    // The second limits one wait, not the download: a Pending item simply sends the loop round
    // again.
    auto item = sent->body->next(std::chrono::seconds(1));
    switch (item.kind) {
      case http_client::BodyItem::Kind::Data:
        if (item.data) body.insert(body.end(), item.data->begin(), item.data->end());
        // Passes the running total, not the size of the chunk: chunks of 1000 and 500 bytes are
        // reported as 1000 and then 1500.
        progress.record_received(body.size());
        break;
      case http_client::BodyItem::Kind::Pending: break;
      // The body's length is not compared with the announced one here; the SHA-256 check in
      // ensure_pending_dependency decides whether the body is right.
      case http_client::BodyItem::Kind::End: return body;
      case http_client::BodyItem::Kind::Error: return failed(patcher_download::download_error_from_io(item.error));
    }
  }
}

platform::IoResult<void> write_installer_bytes(platform::FileSystem& fs, const std::filesystem::path& path,
                                     std::span<const std::uint8_t> bytes) {
  auto file = fs.open(path, platform::OpenMode::CreateOrOpen);
  if (!file) return std::unexpected(std::move(file.error()));
  // The open may find an existing file. Without the cut, 6 new bytes over 10 old ones would leave
  // 4 old bytes at the end.
  if (auto cut = (*file)->set_len(0); !cut) return cut;
  std::uint64_t offset = 0;
  // One write may take only part of the data. With 10 bytes and a first write of 6, the next round
  // writes the remaining 4 at offset 6.
  while (offset < bytes.size()) {
    auto wrote = (*file)->write_at(offset, bytes.subspan(offset));
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    // A write of 0 bytes would leave the offset where it is and the loop would never end, so it
    // counts as a failure.
    if (*wrote == 0) return std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::WriteZero, "failed to write whole buffer"));
    offset += *wrote;
  }
  return {};
}

// Storing a verified download: stale files go, the bytes reach a temporary
// file and that is renamed into place.
AgentResult<void> store_installer(const PendingDependency& pending, std::span<const std::uint8_t> bytes) {
  auto& fs = platform::posix_file_system();
  // Only the extension differs, so the temporary file lies in the installer's own folder and the
  // rename stays within one directory. The results of the two removals are ignored, since usually
  // there is nothing to remove.
  const auto temporary = temporary_download_path(pending.installer_path);
  (void)fs.remove_file(temporary);
  (void)fs.remove_file(pending.installer_path);
  const auto& id = pending.dependency.id;
  if (auto wrote = write_installer_bytes(fs, temporary, bytes); !wrote) {
    (void)fs.remove_file(temporary);
    return std::unexpected(RuntimeDependencyContext{RuntimeDependencyContext::WriteInstaller{id, temporary}}.wrap(
        AgentError(std::move(wrote.error()))));
  }
  // The installer's name appears only after every byte was written. A process that stops halfway
  // leaves a ".download" file, not a partial installer at the path the cached check opens.
  if (auto moved = fs.rename(temporary, pending.installer_path, true); !moved) {
    (void)fs.remove_file(temporary);
    return std::unexpected(RuntimeDependencyContext{RuntimeDependencyContext::WriteInstaller{id, pending.installer_path}}.wrap(
        AgentError(std::move(moved.error()))));
  }
  return {};
}

}  // namespace

// With the defaults, n = 0 gives 200 ms and n = 3 gives 1600 ms; n = 4 doubles to 3200 ms and is
// cut to 2000 ms. The loop stops as soon as the maximum is reached, so a large n cannot overflow
// the value.
std::chrono::milliseconds DownloadRetrySettings::delay(std::uint32_t n) const {
  auto d = first_delay;
  for (std::uint32_t i = 0; i < n && d < max_delay; ++i) d *= 2;
  return std::min(d, max_delay);
}

std::shared_ptr<const patcher_download::HttpRangeClient> RuntimeDependencyService::build_http_client() {
  auto config = http_client::build_client_config(true);
  // These retries lie beneath the loop in ensure_pending_dependency, and the two multiply: by
  // default 4 attempts of up to 4 sends each, so at most 16 sends for one download.
  config.retry = http_client::RetrySettings{std::chrono::milliseconds(200), std::chrono::milliseconds(2000), 3};
  patcher_download::RangeClientOptions options;
  options.user_agent = std::string(kInstallerUserAgent);
  return std::make_shared<const patcher_download::HttpRangeClient>(http_client::HttpTransport::create(std::move(config)),
                                                                  std::move(options));
}

// Concurrent first callers wait until the client exists. If making it throws, the flag stays unset
// and the next call tries again. The reference is good only as long as this holder lives, which is
// why the jobs capture the holder's shared_ptr.
const patcher_download::HttpRangeClient& InstallerHttp::get() const {
  std::call_once(once_, [this] { client_ = make_(); });
  return *client_;
}

std::shared_ptr<const InstallerHttp> RuntimeDependencyService::lazy_http_client() {
  return std::make_shared<const InstallerHttp>(&RuntimeDependencyService::build_http_client);
}

AgentResult<RuntimeDependencyService> RuntimeDependencyService::create(const state::AppState& state,
                                                                       runtime::BlockingPool& pool,
                                                                       std::shared_ptr<const InstallerHttp> http) {
  RuntimeDependencyService service;
  service.data_root = state.data_root;
  service.patch_state = state.patch_state;
  service.registry = state.registry;
  service.pool = &pool;
  // Without a holder from the caller, this service gets one of its own, and so possibly a client
  // of its own; pass the same holder to share one client.
  service.http = http ? std::move(http) : lazy_http_client();
  return service;
}

std::string normalized_hash(std::string_view hash) { return runtime::ascii::lower(platform::paths::trim_unicode(hash)); }

std::filesystem::path temporary_download_path(const std::filesystem::path& installer_path) {
  auto out = installer_path;
  out.replace_extension("download");
  return out;
}

// A single filled field is enough to make the dependency ours to install. One with only a version,
// for example, is not skipped and later fails in the listing for its missing hash. Blank text and
// an empty exit code list count as absent.
bool is_externally_managed(const ProductDependency& d) {
  return platform::paths::trim_unicode(d.url).empty() && platform::paths::trim_unicode(d.version).empty() &&
         platform::paths::trim_unicode(d.hash).empty() && d.args.empty() &&
         (!d.valid_exit_codes || d.valid_exit_codes->empty()) && !d.elevate;
}

// Blank hashes or versions must not match, or two empty values would pass as proof of an
// installation. Versions are compared as text, so "1.0" and "1.0.0" differ and the dependency
// becomes pending again.
bool is_recorded_installed(const ProductDependency& d, const ProductSettings& settings) {
  const auto it = settings.dependencies.find(d.id);
  if (it == settings.dependencies.end() || !it->second.phase.is_succeeded()) return false;
  const auto hash = normalized_hash(d.hash);
  const auto version = trimmed_text(d.version);
  return !hash.empty() && hash == normalized_hash(it->second.hash) && !version.empty() &&
         version == trimmed_text(it->second.version);
}

// The first error ends the listing, and no partial list is returned. The reference parameters must
// outlive the awaitable, because the coroutine reads them again after each suspension. The token
// reaches only the probe job.
boost::asio::awaitable<AgentResult<std::vector<PendingDependency>>> collect_pending_dependencies(
    const std::vector<ProductDependency>& dependencies, std::string product_slug, const ProductSettingsStore& store,
    const RuntimeDependencyService& service, runtime::CancellationToken token) {
  std::vector<PendingDependency> out;
  for (const auto& dep : dependencies) {
    const auto fields = {field("product_slug", product_slug), field("dependency_id", dep.id),
                         field("dependency_kind", dep.kind)};
    if (is_externally_managed(dep)) {
      runtime::log::info(kDependencyServiceTarget, "skipping externally managed runtime dependency", fields);
      continue;
    }
    // Read anew for each dependency that is not externally managed, so a list with only external
    // ones never touches the settings file.
    auto settings = co_await store.load(*service.pool);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    if (is_recorded_installed(dep, *settings)) {
      runtime::log::info(kDependencyServiceTarget, "runtime dependency already marked installed in product settings", fields);
      continue;
    }
    PendingDependency pending;
    pending.dependency = dep;
    pending.expected_hash = normalized_hash(dep.hash);
    // Without a digest neither a cached copy nor a download could be checked, so this fails before
    // any probing.
    if (pending.expected_hash.empty())
      co_return std::unexpected(DependencyInstallError{dep.id, dep.kind, DependencyInstallError::MissingHash{}}.into_error());
    auto name = url_file_name(dep.url);
    if (!name)
      co_return std::unexpected(RuntimeDependencyContext{RuntimeDependencyContext::Download{dep.id, dep.url}}.wrap(
          AgentError::message(name.error())));
    if (name->empty()) co_return std::unexpected(unusable_file_name_error(dep.id, dep.url));
    auto dir = config::SidecarConfig::runtime_dependencies_dir(service.data_root, product_slug);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    // Each part is sanitized by itself because all three come from product metadata. Id "rt",
    // version "14" and name "setup.exe" should give "rt-14-setup.exe"; with the version in the
    // name, a new release does not collide with the old installer.
    pending.installer_path = *dir / (sanitize_path_component(dep.id) + "-" + sanitize_path_component(dep.version) + "-" +
                                     sanitize_path_component(*name));
    // The job may use pending by reference, since it lives in this coroutine's frame while the
    // result is awaited. Hashing and the HEAD request share one job, and an intact copy skips the
    // request.
    auto probed = co_await runtime::run_blocking(
        *service.pool, token,
        [&pending, http = service.http](const runtime::CancellationToken&) -> platform::IoResult<std::pair<bool, std::uint64_t>> {
          auto cached = cached_copy_matches(pending.installer_path, pending.expected_hash);
          if (!cached) return std::unexpected(std::move(cached.error()));
          if (*cached) return std::pair<bool, std::uint64_t>{true, 0};
          return std::pair<bool, std::uint64_t>{false, probe_size(http->get(), pending.dependency.url)};
        });
    // The outer result tells whether the job ran, the inner one whether the cached file could be
    // read.
    if (!probed) co_return std::unexpected(service_task_failure(probed.error(), "runtime dependency probe task"));
    if (!*probed)
      co_return std::unexpected(
          RuntimeDependencyContext{RuntimeDependencyContext::ReadCachedInstaller{dep.id, pending.installer_path}}.wrap(
              AgentError(std::move(probed->error()))));
    pending.cached = (*probed)->first;
    pending.expected_size = (*probed)->second;
    out.push_back(std::move(pending));
  }
  co_return out;
}

boost::asio::awaitable<AgentResult<std::vector<PendingDependency>>> prepare_pending_dependencies(
    const RuntimeDependencyService& service, const ProductSettingsStore& store, std::string product_slug,
    runtime::Uuid product_id, runtime::CancellationToken token) {
  auto detail = co_await registry_client::cached_get_product(service.registry, *service.pool, product_id, false, token);
  if (!detail)
    co_return std::unexpected(
        RuntimeDependencyContext{RuntimeDependencyContext::FetchMetadata{product_id}}.wrap(std::move(detail.error())));
  // Opened after the metadata fetch, so the span covers the listing alone.
  runtime::log::Span span(runtime::log::Level::Info, kDependencyServiceTarget, "prepare_pending_dependencies",
                          {runtime::log::display_field("product_slug", product_slug)});
  // Must be awaited here rather than handed back as an awaitable: the listing holds a reference
  // into detail, which lives in this frame.
  co_return co_await collect_pending_dependencies(detail->dependencies, product_slug, store, service, token);
}

// Succeeds only once the settings are saved. On an error finish_dependency is not reached, so
// progress never gets the call that completes this dependency. All reference parameters must stay
// alive until the coroutine ends.
boost::asio::awaitable<AgentResult<void>> ensure_pending_dependency(const PendingDependency& pending,
                                                                    std::string product_slug,
                                                                    const RuntimeDependencyService& service,
                                                                    const ProductSettingsStore& store,
                                                                    PendingDependencyProgress& progress) {
  const auto& dep = pending.dependency;
  progress.begin_dependency(pending.expected_size, pending.cached);
  runtime::log::info(kDependencyServiceTarget, "runtime dependency missing; preparing installer",
                     {field("product_slug", product_slug), field("dependency_id", dep.id),
                      field("dependency_kind", dep.kind), field("cached_installer", pending.cached)});
  if (!pending.cached) {
    // Checked only on this path, since a cached installer needs no URL.
    if (platform::paths::trim_unicode(dep.url).empty())
      co_return std::unexpected(DependencyInstallError{dep.id, dep.kind, DependencyInstallError::MissingUrl{}}.into_error());
    std::vector<std::uint8_t> body;
    // The variable counts the retries already made. With max_retries of 3, failures at 0, 1 and 2
    // are followed by a pause, and the fourth failure, at 3, is returned.
    for (std::uint32_t retry = 0;; ++retry) {
      // Once asked for, a download runs to its end or its failure: the
      // request's token does not reach it.
      auto attempt = co_await runtime::run_blocking(
          *service.pool, runtime::CancellationToken{},
          [&pending, &progress, http = service.http](const runtime::CancellationToken&) {
            // If no earlier call has made the HTTP client, it is built here, on the pool thread.
            // The coroutine is suspended meanwhile, so the job is the only user of progress.
            return download_attempt(http->get(), pending, progress);
          });
      // A job that did not complete is not retried; only errors reported by the attempt itself can
      // be.
      if (!attempt) co_return std::unexpected(service_task_failure(attempt.error(), "runtime dependency download task"));
      if (*attempt) {
        body = std::move(**attempt);
        break;
      }
      auto failure = std::move(attempt->error());
      if (!failure.is_transient() || retry >= service.retry.max_retries) co_return std::unexpected(std::move(failure).into_error());
      const auto delay = service.retry.delay(retry);
      // The next attempt starts at byte 0 and reports its own total, so the count of the failed
      // one has to be dropped first.
      progress.reset_download();
      runtime::log::warn(kDependencyServiceTarget, "retrying runtime dependency download after transient failure",
                         {field("dependency_id", dep.id), field("dependency_kind", dep.kind), field("attempt", retry + 1),
                          field("retry_delay_ms", static_cast<std::uint64_t>(delay.count())),
                          field("error", failure.to_string())});
      co_await runtime::async::sleep_for(delay, runtime::CancellationToken{});
    }
    // Placed after the retry loop, so a wrong digest is final and leads to no new download.
    // Nothing has been stored at this point.
    if (auto actual = sha256_mismatch(body, pending.expected_hash))
      co_return std::unexpected(
          DependencyInstallError{dep.id, dep.kind, DependencyInstallError::HashMismatch{pending.expected_hash, *actual}}
              .into_error());
    auto stored = co_await runtime::run_blocking(*service.pool, runtime::CancellationToken{},
                                                 [&pending, &body](const runtime::CancellationToken&) {
                                                   return store_installer(pending, body);
                                                 });
    if (!stored) co_return std::unexpected(service_task_failure(stored.error(), "runtime dependency store task"));
    if (!*stored) co_return std::unexpected(std::move(stored->error()));
  }
  // Runs for cached installers too, so both paths enter the installer half of the share in the
  // same state.
  progress.finish_download();

  InstallerRun run;
  run.installer_path = pending.installer_path;
  run.expected_hash = pending.expected_hash;
  run.args = dep.args;
  run.elevate = dep.elevate;
  run.valid_exit_codes = dep.valid_exit_codes;
  run.environment = service.environment;
  // The new token means that cancelling the request does not reach an installer run. The job owns
  // its copy of the run's data.
  auto ran = co_await runtime::run_blocking(*service.pool, runtime::CancellationToken{},
                                            [run = std::move(run)](const runtime::CancellationToken&) { return run_installer(run); });
  if (!ran) {
    co_return std::unexpected(AgentError::message(ran.error().join_failure ? ran.error().join_failure->description
                                                                            : std::string("the task did not run"))
                                  .with_context("joining runtime dependency install task"));
  }
  if (!*ran) co_return std::unexpected(installer_run_error(dep.id, dep.kind, pending.expected_hash, ran->error()));

  const RuntimeDependencyContext save_context{RuntimeDependencyContext::SaveSettings{dep.id, store.path()}};
  // Loaded again rather than taken from the listing, so that entries saved since then, such as
  // those of dependencies installed just before, are kept.
  auto settings = co_await store.load(*service.pool);
  if (!settings) co_return std::unexpected(save_context.wrap(std::move(settings.error())));
  // Replaces an older entry under the same id. The version is stored untrimmed, which is fine
  // because is_recorded_installed trims both sides.
  settings->dependencies.insert_or_assign(dep.id, ProductDependencyState{normalized_hash(dep.hash), DependencyPhase::succeeded(), dep.version});
  // If saving fails, the installer has already run but stays unrecorded, so a later listing treats
  // the dependency as pending and it is installed again.
  if (auto saved = co_await store.save(*service.pool, std::move(*settings)); !saved)
    co_return std::unexpected(save_context.wrap(std::move(saved.error())));
  progress.finish_dependency();
  runtime::log::info(kDependencyServiceTarget, "runtime dependency installed successfully and saved to product settings",
                     {field("product_slug", product_slug), field("dependency_id", dep.id), field("dependency_kind", dep.kind)});
  co_return AgentResult<void>{};
}

}  // namespace duskline::runtime_dependencies
