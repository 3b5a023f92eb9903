#include "patcher/patch/verifier/directory_reader.hpp"

#include <cstdio>
#include <cstdlib>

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

DirectoryEntry make_entry(const DirectoryRequest& request, platform::ListedEntry listed) {
  DirectoryEntry e;
  const platform::EntryMetadata& m = listed.metadata;
  e.is_symlink = is_link_entry(m);
  e.is_dir = is_directory_entry(m);
  if (e.is_dir || e.is_symlink || request.file_paths) e.absolute_path = entry_path(request.absolute_path, listed.name);
  e.relative_path = request.relative_path.empty() ? listed.name : request.relative_path + "/" + listed.name;
  if (request.with_metadata) e.metadata = m;
  return e;
}

}  // namespace

ShardListing list_directory_shard(platform::DirectoryLister& lister,
                                  std::vector<std::pair<std::uint64_t, DirectoryRequest>> items,
                                  const runtime::CancellationToken& token) {
  ShardListing out;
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
          out.entries.push_back(make_entry(request, std::move(**next)));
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
