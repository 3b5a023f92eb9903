/*
 * Finds, fetches and launches an update. check() downloads the manifest and offers an update only
 * when its version ranks above the running one; download() takes that Update, fetches the
 * installer and hands back the bytes only after their signature verifies; install() starts the
 * bytes it is given and then ends the process. The three steps share only the settings, so the
 * caller carries the Update and the bytes from one to the next.
 */
#include "launcher/updates/updater.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "launcher/net/http_client.hpp"
#include "launcher/updates/minisign.hpp"
#include "launcher/updates/update_manifest.hpp"

namespace launcher::updates {
namespace {

using namespace std::chrono_literals;

// curl allocates the text it returns, so it is copied and then released with curl_free. A part the
// URL does not have gives nothing.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// An absolute https URL with a host; plain http would let anyone on the path
// choose what the launcher is offered.
std::expected<void, std::string> check_https(std::string_view text, std::string_view what) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::unexpected(std::string("cannot create a URL parser"));
  const std::string copy(text);
  // With flags 0 curl assumes no default scheme, so text without one is refused here. curl needs a
  // terminated string, which a string_view does not promise, hence `copy`.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected("invalid " + std::string(what) + " " + copy + ": " + curl_url_strerror(rc));
  }
  // A missing scheme is an empty optional, which compares unequal to "https" and is refused as
  // well.
  if (url_part(url.get(), CURLUPART_SCHEME) != "https") {
    return std::unexpected("the " + std::string(what) + " " + copy + " is not an https URL");
  }
  if (auto host = url_part(url.get(), CURLUPART_HOST); !host || host->empty()) {
    return std::unexpected("the " + std::string(what) + " " + copy + " has no host");
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> update_endpoint(std::string_view text) {
  if (auto ok = check_https(text, "update endpoint"); !ok) return std::unexpected(ok.error());
  return std::string(text);
}

std::expected<std::optional<Update>, std::string> HttpsUpdater::check() {
  net::HttpSettings http;
  http.timeout = 30s;
  http.extra_ca_file = settings_.trusted_ca_file;
  auto response = net::http_get(settings_.endpoint, {"Accept: application/json"}, http);
  if (!response) return std::unexpected("cannot fetch the update manifest: " + response.error());
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("the update host answered status " + std::to_string(response->status));
  }
  auto entry = parse_update_manifest(response->body);
  if (!entry) return std::unexpected(entry.error());
  // `offered` needs no check of its own, since parse_update_manifest refuses a version that does
  // not parse. The running version comes from the settings and is checked below.
  const auto offered = SemanticVersion::parse(entry->version);
  const auto running = SemanticVersion::parse(settings_.current_version);
  if (!running) return std::unexpected("the running version " + settings_.current_version + " is not a semantic version");
  // With 1.0.128 running, 1.0.129 is offered, while 1.0.128, 1.0.128-rc.1 and 1.0.127 give an
  // empty optional, which is a success and not an error.
  if (!(*offered > *running)) return std::optional<Update>();
  return std::optional<Update>(Update{entry->version, settings_.current_version, entry->url, entry->signature});
}

std::expected<std::vector<std::uint8_t>, DownloadFailure> HttpsUpdater::download(const Update& update,
                                                                               const DownloadProgress& on_chunk) {
  // This URL comes from the manifest rather than the settings, so it has to pass the https check
  // before any request is made.
  if (auto ok = check_https(update.url, "installer URL"); !ok) return std::unexpected(DownloadFailure{false, ok.error()});
  net::HttpSettings http;
  // The whole transfer; installers are tens of megabytes.
  http.timeout = 15min;
  http.extra_ca_file = settings_.trusted_ca_file;
  http.on_chunk = on_chunk;
  auto response = net::http_get(update.url, {}, http);
  if (!response) return std::unexpected(DownloadFailure{false, "cannot download " + update.url + ": " + response.error()});
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        DownloadFailure{false, "the update host answered status " + std::to_string(response->status) + " for " + update.url});
  }
  // Failures from here on set `signature` to true. `on_chunk` may already have reported the whole
  // transfer by now, so full progress does not yet mean success.
  auto key = parse_public_key_base64(settings_.public_key);
  if (!key) return std::unexpected(DownloadFailure{true, key.error()});
  auto signature = decode_base64(update.signature);
  if (!signature) return std::unexpected(DownloadFailure{true, "the signature is " + signature.error()});
  std::vector<std::uint8_t> bytes(response->body.begin(), response->body.end());
  // Verification covers the same buffer that is returned, so the caller gets exactly the bytes
  // that were checked.
  if (auto verified = verify(bytes, *signature, *key); !verified) {
    return std::unexpected(DownloadFailure{true, verified.error()});
  }
  return bytes;
}

std::expected<void, std::string> HttpsUpdater::install(const Update&, std::span<const std::uint8_t> bytes) {
  // Started first, so that an installer that cannot run leaves the agent's
  // record for the caller to bring back; the caller has stopped the agent
  // already, so the installer never runs beside it.
  if (auto started = start_installer(settings_.staging_parent, bytes); !started) return started;
  // Both callbacks are optional, and calling an empty std::function would throw.
  if (settings_.before_exit) settings_.before_exit();
  if (settings_.end_process) {
    settings_.end_process();
  } else {
    // _Exit runs no destructors or atexit handlers, so buffered output has to be flushed by hand
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // Reached only when a supplied `end_process` returns; the installer is already running then.
  return {};
}

}  // namespace launcher::updates
