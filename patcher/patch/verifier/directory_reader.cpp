#include "patcher/patch/verifier/directory_reader.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "patcher/patch/verifier/scan_records.hpp"

namespace patcher::patch::verifier {

PatcherError directory_scan_error(IoError error, const std::filesystem::path& path, std::string_view message) {
  PatcherError inner =
      PatcherError::with_context(std::string(message) + " " + path.string(), PatcherError::io(std::move(error)));
  return PatcherError::with_context(PatchVerifierError{verifier_error::ListInstallPath{}}.to_string(), std::move(inner));
}

std::uint64_t worker_limit(std::uint64_t processor_count) {
  return processor_count >= 1 && processor_count <= 7 ? processor_count : 8;
}

bool is_link_entry(const platform::EntryMetadata& m) {
  return (m.attributes & platform::kAttributeReparsePoint) != 0 && (m.reparse_tag & platform::kReparseTagNameSurrogate) != 0;
}

bool is_directory_entry(const platform::EntryMetadata& m) {
  return (m.attributes & platform::kAttributeDirectory) != 0 && !is_link_entry(m);
}

std::filesystem::path entry_path(const std::filesystem::path& directory, std::string_view name) {
  // Joined as text: `directory / name` copies every parsed component of the
  // directory's path for each entry, the larger part of listing a big tree.
  const std::string& text = directory.native();
  std::string joined;
  joined.reserve(text.size() + 1 + name.size());
  joined.append(text);
  if (!text.empty() && text.back() != '/') joined.push_back('/');
  joined.append(name);
  return std::filesystem::path(std::move(joined));
}

namespace {

// What every entry of one request shares.
struct RequestPaths {
  std::uint32_t index = 0;
  std::int64_t id = 0;  // of the request's relative path, the parent of its entries
};

std::string_view last_part(std::string_view relative) {
  while (!relative.empty() && (relative.back() == '/' || relative.back() == '\\')) relative.remove_suffix(1);
  const auto sep = relative.find_last_of("/\\");
  return sep == std::string_view::npos ? relative : relative.substr(sep + 1);
}

// `scratch` holds the relative path of a file that keeps none (reused, so
// that such a file costs no allocation for it).
DirectoryEntry make_entry(const DirectoryRequest& request, const RequestPaths& shared, platform::ListedEntry listed,
                          std::string& scratch) {
  DirectoryEntry e;
  const platform::EntryMetadata& m = listed.metadata;
  e.is_symlink = is_link_entry(m);
  e.is_dir = is_directory_entry(m);
  e.request = shared.index;
  if (e.is_dir || e.is_symlink || request.file_paths) e.absolute_path = entry_path(request.absolute_path, listed.name);
  // A name holding a separator changes what the path's parent and last part
  // are: such an entry keeps its text and has both read from it.
  const bool plain = !listed.name.empty() && listed.name.find_first_of("/\\") == std::string::npos;
  std::string& relative = e.is_dir || e.is_symlink || request.file_relative_paths || !plain ? e.relative_path : scratch;
  relative.clear();
  if (!request.relative_path.empty()) {
    relative.reserve(request.relative_path.size() + 1 + listed.name.size());
    relative.append(request.relative_path).push_back('/');
  }
  relative.append(listed.name);
  e.path_id = stored_path_id(relative);
  if (plain) {
    // The parent is then the request's own path, the last part the name.
    e.has_parent = !request.relative_path.empty();
    e.parent_id = e.has_parent ? shared.id : 0;
    e.name = std::move(listed.name);
  } else {
    const auto parent = path_parent(relative);
    e.has_parent = parent.has_value();
    e.parent_id = parent ? stored_path_id(*parent) : 0;
    e.name = std::string(last_part(relative));
  }
  if (request.with_metadata) e.metadata = m;
  return e;
}

}  // namespace

void append_entries(const DirectoryRequest& request, std::uint32_t index, std::vector<platform::ListedEntry> listed,
                    std::vector<DirectoryEntry>& out) {
  const RequestPaths shared{index, request.relative_path.empty() ? 0 : stored_path_id(request.relative_path)};
  std::string scratch;
  for (platform::ListedEntry& e : listed) out.push_back(make_entry(request, shared, std::move(e), scratch));
}

ShardListing list_directory_shard(platform::DirectoryLister& lister,
                                  std::vector<std::pair<std::uint64_t, DirectoryRequest>> items,
                                  const runtime::CancellationToken& token) {
  ShardListing out;
  std::string scratch;
  for (auto& [id, request] : items) {
    if (token.is_cancelled()) {
      out.outcomes.push_back({id, std::unexpected(PatcherError::cancelled())});
      return out;
    }
    auto listing = lister.open(request.absolute_path);
    if (!listing) {
      out.outcomes.push_back(
          {id, std::unexpected(directory_scan_error(std::move(listing.error()), request.absolute_path,
                                                    "Error opening directory"))});
      return out;
    }
    const std::size_t first = out.entries.size();
    const RequestPaths shared{static_cast<std::uint32_t>(id),
                              request.relative_path.empty() ? 0 : stored_path_id(request.relative_path)};
    while (true) {
      std::optional<PatcherError> failure;
      if (token.is_cancelled()) {
        failure.emplace(PatcherError::cancelled());
      } else {
        auto next = (*listing)->next();
        if (!next) {
          failure.emplace(directory_scan_error(std::move(next.error()), request.absolute_path,
                                               "Error reading next entry in directory"));
        } else if (!*next) {
          break;
        } else {
          out.entries.push_back(make_entry(request, shared, std::move(**next), scratch));
          continue;
        }
      }
      out.entries.resize(first);
      out.outcomes.push_back({id, std::unexpected(std::move(*failure))});
      return out;
    }
    out.outcomes.push_back({id, static_cast<std::uint64_t>(out.entries.size() - first)});
  }
  return out;
}

boost::asio::awaitable<PatcherResult<std::vector<DirectoryEntry>>> read_directories(
    runtime::BlockingPool& pool, std::shared_ptr<platform::DirectoryLister> lister, std::vector<DirectoryRequest> requests,
    runtime::CancellationToken token) {
  std::vector<DirectoryEntry> result;
  if (requests.empty()) co_return result;
  const std::size_t shard_count =
      std::max<std::size_t>(1, std::min<std::size_t>(worker_limit(lister->processor_count()), requests.size()));

  std::vector<std::vector<std::pair<std::uint64_t, DirectoryRequest>>> shards(shard_count);
  for (std::size_t i = 0; i < requests.size(); ++i) shards[i % shard_count].emplace_back(i, std::move(requests[i]));

  struct ShardTask {
    std::string label;
    std::uint64_t first_request = 0;
    runtime::JoinHandle<ShardListing> handle;
  };
  std::vector<ShardTask> tasks;
  tasks.reserve(shard_count);
  for (auto& items : shards) {
    std::string label = items.front().second.absolute_path.string();
    const std::uint64_t first = items.front().first;
    auto handle = pool.spawn([lister, items = std::move(items), token]() mutable {
      return list_directory_shard(*lister, std::move(items), token);
    });
    tasks.push_back({std::move(label), first, std::move(handle)});
  }

  // One slot per request: the shard that listed it and its count, or an error.
  struct Listed {
    std::size_t shard;
    std::uint64_t count;
  };
  std::vector<std::optional<PatcherResult<Listed>>> slots(requests.size());
  // Each shard's entries, taken from the front in request order.
  std::vector<std::optional<std::vector<DirectoryEntry>>> entries(shard_count);
  std::vector<std::size_t> taken(shard_count, 0);
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    auto outcome = co_await tasks[k].handle.join();
    if (!outcome) {
      slots[tasks[k].first_request].emplace(std::unexpected(PatcherError(PatcherError::PatchVerifier{PatchVerifierError{
          verifier_error::DirectoryScanTaskFailed{tasks[k].label, outcome.error().description}}})));
      continue;
    }
    entries[k].emplace(std::move(outcome->entries));
    for (RequestOutcome& o : outcome->outcomes) {
      if (o.result) {
        slots[o.request_id].emplace(Listed{k, *o.result});
      } else {
        slots[o.request_id].emplace(std::unexpected(std::move(o.result.error())));
      }
    }
  }
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());

  std::uint64_t total = 0;
  for (const auto& slot : slots)
    if (slot && *slot) total += (*slot)->count;
  result.reserve(total);
  for (auto& slot : slots) {
    if (!slot) continue;
    if (!*slot) co_return std::unexpected(std::move(slot->error()));
    auto& shard_entries = entries[(*slot)->shard];
    std::size_t& next = taken[(*slot)->shard];
    if (!shard_entries || shard_entries->size() - next < (*slot)->count) {
      std::fprintf(stderr, "successful directory request is missing its shard entries\n");
      std::abort();
    }
    for (std::uint64_t i = 0; i < (*slot)->count; ++i) result.push_back(std::move((*shard_entries)[next++]));
  }
  co_return result;
}

}  // namespace patcher::patch::verifier
