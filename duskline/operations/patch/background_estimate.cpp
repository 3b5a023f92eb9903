/*
 * Adds up the bytes of the chunks that new background manifests list and the last completed ones
 * lack. estimate wraps run_estimate and turns its errors into a log line and no value.
 * run_estimate finds the pending modules by comparing the resolution with the saved record, takes
 * each module's pair from the shared estimate cache or has estimate_module compute it, and sums
 * the pairs. Modules are handled one after another and share one connection, opened at the first
 * cache miss. Manifest files are read and downloaded on the blocking pool.
 */
#include "duskline/operations/patch/background_estimate.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "duskline/background_download/store.hpp"
#include "patcher-download/http/file_connection_clients.hpp"
#include "patcher-download/http/network_config.hpp"
#include "patcher-download/http/range_client.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/manifest/file_io.hpp"
#include "patcher/patch/manifest/public_key.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/release/manifest_downloader/downloader.hpp"
#include "platform/process_text.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::operations::patch::background_estimate {

using errors::AgentError;
using errors::AgentResult;
using patcher::patch::PatcherError;
using patcher::patch::PatchManifestReader;
using registry_client::ResolvedModule;
namespace store = background_download::store;

namespace {

// A background module that still has something to download. The module pointer refers into the
// resolution's background_modules, so the resolution must stay alive and unchanged while the list
// is in use, including across the awaits.
struct Pending {
  const ResolvedModule* module = nullptr;
  std::optional<std::uint64_t> recorded;  // the manifest id last downloaded completely, when another one
  std::uint64_t manifest_id = 0;
};

// The recorded id is part of the key because the same new manifest needs different bytes depending
// on which manifest is already held. The cast to a signed id keeps distinct ids distinct.
state::EstimateKey key_of(const Pending& p) {
  // The cache's key: the module, its current manifest id, the recorded one.
  return {p.module->module_id.bytes, static_cast<std::int64_t>(p.manifest_id), p.recorded};
}

// Compares b with the room left above a before adding, so the check itself cannot wrap. With a
// five below the maximum and b = 10, 10 > 5 and the result is the maximum instead of 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Zero-padded to 16 digits, the form manifest_url uses: 255 gives 00000000000000FF.
std::string hex16(std::uint64_t id) { return fmt::format("{:016X}", id); }

// What one call downloads with: the content connection ("OrvalindeNetwork/1.0.0",
// the engine's defaults, with retries) and the manifest key, made at the
// first download and dropped with the call.
struct Connection {
  std::shared_ptr<const patcher_download::HttpRangeClient> client;
  std::vector<std::uint8_t> public_key;
};

// Loads the key before building the client, so a key that cannot be read ends the call before any
// network object exists.
AgentResult<Connection> open_connection(const state::AppState& state) {
  auto key = patcher::patch::load_manifest_public_key(patcher::patch::ManifestKeySettings{state.config.manifest_public_key});
  if (!key) return std::unexpected(AgentError(std::move(key.error())).with_context("reading the manifest public key"));
  const patcher_download::PatcherNetworkConfig network;
  patcher_download::RangeClientOptions options;
  options.user_agent = network.user_agent;
  options.accept_encoding = network.accept_encoding;
  auto transport = patcher_download::build_retrying_client(patcher_download::settings_from_network_config(network));
  return Connection{std::make_shared<const patcher_download::HttpRangeClient>(std::move(transport), options), std::move(*key)};
}

// The chunk ids of the module's cached manifest when it is the recorded one;
// none when the file is absent or holds another manifest.
AgentResult<std::optional<std::unordered_set<std::int64_t>>> old_chunks(const std::filesystem::path& path,
                                                                        std::uint64_t recorded) {
  auto bytes = patcher::patch::manifest_reader::read_file_bytes(path);
  const std::string shown = platform::utf8_lossy(path.string());
  if (!bytes) {
    // An absent file is not an error: there are then no old chunks to subtract and the whole new
    // manifest counts. Other read errors are passed on.
    const auto* io = bytes.error().get_if<PatcherError::Io>();
    if (io != nullptr && io->error.kind == runtime::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(AgentError(std::move(bytes.error())).with_context("reading manifest " + shown));
  }
  // The cached copy was verified when it was downloaded; its id is checked
  // against the body here.
  PatchManifestReader reader(std::move(*bytes), std::nullopt, 0);
  if (auto loaded = reader.load(); !loaded)
    return std::unexpected(AgentError(std::move(loaded.error())).with_context("loading manifest " + shown));
  // The cache path is made from slugs and carries no manifest id, so the file may belong to
  // another manifest than the recorded one. Its chunks must not be subtracted then.
  if (reader.manifest_id() != recorded) return std::nullopt;
  std::unordered_set<std::int64_t> ids;
  for (const auto& entry : reader.chunk_index()->entries()) ids.insert(entry.chunk_id);
  return ids;
}

// Blocking, so estimate_module calls it through run_blocking. The key is copied into the settings
// because the connection is shared with the modules that follow.
AgentResult<PatchManifestReader> download(const Connection& connection, runtime::BlockingPool& pool,
                                          const std::string& url, std::uint64_t manifest_id,
                                          const runtime::CancellationToken& token) {
  patcher::patch::ManifestDownloaderSettings settings;
  settings.public_key = connection.public_key;
  patcher::patch::PatchManifestDownloader downloader(settings, connection.client, ::patcher::events::EventEmitter::create(),
                                                      pool, token);
  runtime::log::Span span(runtime::log::Level::Info, patcher::patch::manifest_downloader::kTarget,
                          "PatchManifestDownloader::DownloadManifest",
                          {runtime::log::Field("category", "cpu"), runtime::log::Field("release_id", hex16(manifest_id))});
  auto reader = downloader.DownloadManifest(url, token, manifest_id, std::nullopt);
  if (!reader) return std::unexpected(AgentError(std::move(reader.error())));
  return std::move(*reader);
}

// The pair of one pending module (not cached).
boost::asio::awaitable<AgentResult<BackgroundEstimate>> estimate_module(const state::AppState& state, runtime::BlockingPool& pool,
                                                                       const registry_client::ResolveResponse& resolution,
                                                                       const Pending& p, std::optional<Connection>& connection,
                                                                       const runtime::CancellationToken& token) {
  const ResolvedModule& m = *p.module;
  std::optional<std::unordered_set<std::int64_t>> old;
  if (p.recorded) {
    auto path = store::cached_manifest_path(state.data_root, resolution.product_slug, m.module_slug);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto read = co_await runtime::run_blocking(pool, token, [path = *path, recorded = *p.recorded](const runtime::CancellationToken&) {
      return old_chunks(path, recorded);
    });
    // Two layers of result: an empty outer one means the job was cancelled, the inner one carries
    // the read's own error.
    if (!read) co_return std::unexpected(AgentError::message("reading the cached manifest was cancelled"));
    if (!*read) co_return std::unexpected(std::move(read->error()));
    // May still be empty, when the cached manifest is absent or another one; the count below then
    // skips nothing.
    old = std::move(**read);
  }
  // The connection belongs to run_estimate, so a later module finds it open. When every pair comes
  // from the cache, the key is not even read.
  if (!connection) {
    auto opened = open_connection(state);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    connection = std::move(*opened);
  }
  const registry_client::EndpointGroup* group = nullptr;
  if (m.endpoint_group_id)
    for (const auto& g : resolution.endpoint_groups)
      if (g.endpoint_group_id == *m.endpoint_group_id) group = &g;
  if (group == nullptr) co_return std::unexpected(AgentError::message("module " + m.module_slug + " has no endpoint group"));
  // Refusing an empty list here also guarantees that the loop below runs at least once, so last
  // holds an error whenever fresh stays empty.
  if (group->base_urls.empty()) co_return std::unexpected(AgentError::message("module " + m.module_slug + " has no endpoint"));

  std::optional<AgentError> last;
  std::optional<PatchManifestReader> fresh;
  for (const auto& base : group->base_urls) {
    // The url and id are captured by value, the connection and pool by reference; both outlive the
    // job because it is awaited here. The download gets the job's own token.
    auto got = co_await runtime::run_blocking(
        pool, token, [&connection, &pool, url = manifest_url(base, p.manifest_id), id = p.manifest_id](const runtime::CancellationToken& job) {
          return download(*connection, pool, url, id, job);
        });
    // Cancellation ends the call at once, while a failed download moves on to the next base URL.
    if (!got) co_return std::unexpected(AgentError::message("the manifest download was cancelled"));
    if (*got) {
      fresh = std::move(**got);
      break;
    }
    // Overwritten at each failure, so when all base URLs fail the error of the last one tried is
    // reported.
    last = std::move(got->error()).with_context("downloading manifest " + hex16(p.manifest_id));
  }
  if (!fresh) co_return std::unexpected(std::move(*last));

  BackgroundEstimate pair;
  std::unordered_set<std::int64_t> counted;
  for (const auto& entry : fresh->chunk_index()->entries()) {
    if (old && old->contains(entry.chunk_id)) continue;
    // A chunk id listed several times is counted once: ids 7, 7, 9 with 9 already held add the
    // size of chunk 7 a single time.
    if (!counted.insert(entry.chunk_id).second) continue;
    // The size passes through uint32_t before it is widened, so one chunk adds at most 4294967295
    // bytes.
    pair.compressed_bytes = saturating_add(pair.compressed_bytes, static_cast<std::uint32_t>(entry.compressed_size));
    pair.uncompressed_bytes = saturating_add(pair.uncompressed_bytes, static_cast<std::uint32_t>(entry.uncompressed_size));
  }
  co_return pair;
}

boost::asio::awaitable<AgentResult<std::optional<BackgroundEstimate>>> run_estimate(state::AppState& state, runtime::BlockingPool& pool,
                                                                                   const registry_client::ResolveResponse& resolution,
                                                                                   const runtime::CancellationToken& token) {
  auto path = store::record_path(state.data_root, resolution.product_slug);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto record = co_await store::load(pool, *path);
  if (!record) co_return std::unexpected(std::move(record.error()));

  std::vector<Pending> pending;
  for (const auto& m : resolution.background_modules) {
    if (!m.manifest_id) continue;
    const auto current = store::parse_hex_u64(*m.manifest_id);
    // An id that is not readable as hex leaves the module out of the estimate instead of failing
    // the call.
    if (!current) continue;
    std::optional<std::uint64_t> recorded;
    if (*record)
      for (const auto& entry : (*record)->modules)
        if (entry.module_id == m.module_id) {
          // Stays empty when the module has no completed id or one that does not parse; the module
          // is then estimated with no old manifest.
          if (entry.manifest_id) recorded = store::parse_hex_u64(*entry.manifest_id);
          break;
        }
    if (recorded == current) continue;  // downloaded completely at this manifest
    pending.push_back({&m, recorded, *current});
  }
  if (pending.empty()) co_return std::nullopt;

  BackgroundEstimate totals;
  std::optional<Connection> connection;
  for (const auto& p : pending) {
    const auto key = key_of(p);
    // Returns a copy of the pair, so nothing points into the cache once the access ends. The
    // computation below awaits between this lookup and the store, outside both accesses.
    auto cached = state.background.estimates.with([&](auto& cache) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
      auto hit = cache.find(key);
      if (hit == cache.end()) return std::nullopt;
      return hit->second;
    });
    if (!cached) {
      auto computed = co_await estimate_module(state, pool, resolution, p, connection, token);
      // One failing module fails the whole estimate, since a partial total would pass for the full
      // amount.
      if (!computed) co_return std::unexpected(std::move(computed.error()));
      cached = std::pair{computed->compressed_bytes, computed->uncompressed_bytes};
      state.background.estimates.with([&](auto& cache) {
        // key_of fills the key with the module's id, so this drops the module's pairs for earlier
        // manifests and leaves other modules alone. Without it the cache would grow with each new
        // manifest id.
        std::erase_if(cache, [&](const auto& entry) { return entry.first.product == key.product; });
        cache[key] = *cached;
      });
    }
    totals.compressed_bytes = saturating_add(totals.compressed_bytes, cached->first);
    totals.uncompressed_bytes = saturating_add(totals.uncompressed_bytes, cached->second);
  }
  co_return totals;
}

}  // namespace

std::string manifest_url(std::string_view base_url, std::uint64_t manifest_id) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // A base of "files//" and id 255 give "files/manifests/00000000000000FF.manifest".
  return fmt::format("{}/manifests/{:016X}.manifest", base_url, manifest_id);
}

boost::asio::awaitable<std::optional<BackgroundEstimate>> estimate(state::AppState& state, runtime::BlockingPool& pool,
                                                                   const registry_client::ResolveResponse& resolution,
                                                                   runtime::CancellationToken token) {
  auto result = co_await run_estimate(state, pool, resolution, token);
  // A success may still hold no value, when nothing is pending; that case returns here without a
  // warning.
  if (result) co_return *result;
  runtime::log::warn(kTarget, "estimating the background download failed: " + result.error().alternate());
  co_return std::nullopt;
}

}  // namespace duskline::operations::patch::background_estimate
