/*
 * A coroutine walks the tree breadth first: it deals one level's directories out to blocking-pool
 * jobs, joins them, stores the complete listings in a map keyed by absolute path and gathers the
 * subdirectories for the next level. The lister side hands a stored listing out while erasing it,
 * and passes other requests to the wrapped lister. Both sides meet in the mutex-guarded map, and a
 * completion tells a waiter that storing has ended. A directory asked for before that may simply
 * miss, so a caller wanting the full benefit awaits ready() first.
 */
#include "patcher/patch/verifier/listing_ahead.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/detached.hpp>

#include "patcher/matcher/patch_matcher.hpp"
#include "patcher/patch/verifier/directory_reader.hpp"
#include "patcher/patch/verifier/exclusion_matcher.hpp"
#include "runtime/async/task.hpp"
#include "runtime/processors.hpp"

namespace patcher::patch::verifier {

namespace asio = boost::asio;
using runtime::CancellationToken;

namespace {

// One listed directory of a level: its place in the level and its entries,
// none when it could not be listed whole.
struct ListedAhead {
  std::size_t index = 0;
  std::optional<std::vector<platform::ListedEntry>> entries;
};

// The result slot is added before the directory is opened, so a failed open or a failed read
// leaves it without entries and a partly read listing is thrown away. Cancellation is checked
// between directories: one already begun is read to its end, and the rest get no slot.
std::vector<ListedAhead> list_shard_ahead(platform::DirectoryLister& lister, std::vector<std::pair<std::size_t, std::string>> items,
                               const CancellationToken& token) {
  std::vector<ListedAhead> out;
  out.reserve(items.size());
  for (auto& [index, directory] : items) {
    if (token.is_cancelled()) break;
    ListedAhead& listed = out.emplace_back(ListedAhead{index, std::nullopt});
    auto listing = lister.open(directory);
    if (!listing) continue;
    std::vector<platform::ListedEntry> entries;
    while (true) {
      auto next = (*listing)->next();
      if (!next) break;
      // An empty optional marks the regular end. Handing the entries over only here makes an empty
      // directory yield an empty vector, which differs from none.
      if (!*next) {
        listed.entries = std::move(entries);
        break;
      }
      entries.push_back(std::move(**next));
    }
  }
  return out;
}

struct AheadDirectory {
  std::string absolute;
  std::string relative;  // "/" separators; empty for the root
};

// Tries the path bare and with a trailing slash, for example "cache" and "cache/", so a pattern
// that ends in a slash can match too.
bool excluded_ahead(const matcher::PatchMatcher* patterns, const std::string& relative) {
  return patterns != nullptr && patterns->size() > 0 &&
         (patterns->MatchGlobPattern(relative) || patterns->MatchGlobPattern(relative + "/"));
}

asio::awaitable<void> list_tree_ahead(std::shared_ptr<ListingAhead> self, std::shared_ptr<runtime::BlockingPool> pool,
                                std::shared_ptr<platform::DirectoryLister> lister, std::string root,
                                std::shared_ptr<const matcher::PatchMatcher> patterns, CancellationToken token) {
  // Two cores fewer than the process may use: the manifest decodes and the
  // patch database is read meanwhile, each on a thread of its own.
  const auto usable = runtime::usable_processors();
  // With 8 usable processors this allows 6 workers, with 2 or fewer just 1; the directory reader's
  // own limit caps either figure.
  const std::size_t workers =
      std::min<std::size_t>(worker_limit(lister->processor_count()), usable > 2 ? usable - 2 : 1);
  std::vector<AheadDirectory> level{{std::move(root), {}}};
  while (!level.empty() && !token.is_cancelled()) {
    const std::size_t shard_count = std::max<std::size_t>(1, std::min<std::size_t>(workers, level.size()));
    std::vector<std::vector<std::pair<std::size_t, std::string>>> shards(shard_count);
    // Round robin: 5 directories over 2 shards give 0, 2, 4 and 1, 3. The index travels with a
    // copy of the path so that a result finds its directory in the level again.
    for (std::size_t i = 0; i < level.size(); ++i) shards[i % shard_count].emplace_back(i, level[i].absolute);
    std::vector<runtime::JoinHandle<std::vector<ListedAhead>>> handles;
    handles.reserve(shard_count);
    for (auto& items : shards) {
      handles.push_back(pool->spawn(
          [lister, items = std::move(items), token]() mutable { return list_shard_ahead(*lister, std::move(items), token); }));
    }
    std::vector<AheadDirectory> next_level;
    // All jobs are joined before the level is replaced, because their indices refer to it. A
    // failed job is skipped, so its directories are neither stored nor descended. The next level
    // follows shard order, which is harmless as listings are keyed by path.
    for (auto& handle : handles) {
      auto outcome = co_await handle.join();
      if (!outcome) continue;
      for (ListedAhead& listed : *outcome) {
        if (!listed.entries) continue;
        AheadDirectory& directory = level[listed.index];
        for (const platform::ListedEntry& e : *listed.entries) {
          if (!is_directory_entry(e.metadata)) continue;
          std::string relative = directory.relative.empty() ? e.name : directory.relative + "/" + e.name;
          if (excluded_ahead(patterns.get(), relative)) continue;
          next_level.push_back({entry_path(directory.absolute, e.name).native(), std::move(relative)});
        }
        // Has to follow the loop above, which still reads the absolute path and the entries moved
        // away here. Excluded subdirectories remain in the stored listing; they are just not
        // descended.
        self->store(std::move(directory.absolute), std::move(*listed.entries));
      }
    }
    level = std::move(next_level);
  }
  // Cancellation merely ends the loop, so this is reached then too and releases a waiter in
  // ready().
  self->finish();
}

// A directory's entries as listed ahead, handed out in their order.
class ServedListing final : public platform::DirectoryListing {
 public:
  explicit ServedListing(std::vector<platform::ListedEntry> entries) : entries_(std::move(entries)) {}

  // Moves each entry out, so the listing can be read through once; calls past the end keep
  // returning the empty optional.
  std::expected<std::optional<platform::ListedEntry>, platform::IoError> next() override {
    if (next_ == entries_.size()) return std::optional<platform::ListedEntry>();
    return std::optional<platform::ListedEntry>(std::move(entries_[next_++]));
  }

 private:
  std::vector<platform::ListedEntry> entries_;
  std::size_t next_ = 0;
};

}  // namespace

ListingAhead::ListingAhead(Private, std::shared_ptr<platform::DirectoryLister> lister)
    : lister_(std::move(lister)), done_(std::make_shared<runtime::async::Completion<bool>>()) {}

// The patterns are built here, before the coroutine is spawned and while the pool pointer is still
// held. The coroutine gets its own shared pointer to the object, which therefore outlives a caller
// that drops it early.
std::shared_ptr<ListingAhead> ListingAhead::start(asio::any_io_executor executor, std::shared_ptr<runtime::BlockingPool> pool,
                                                  std::shared_ptr<platform::DirectoryLister> lister,
                                                  std::filesystem::path root,
                                                  const std::vector<std::string>& exclude_patterns,
                                                  CancellationToken token) {
  auto self = std::make_shared<ListingAhead>(Private{}, lister);
  // Patterns that do not compile fail the verification itself; the listing
  // then descends everywhere.
  std::shared_ptr<const matcher::PatchMatcher> patterns;
  if (!exclude_patterns.empty()) {
    if (auto built = ExclusionMatcher::BuildFromInputPaths(exclude_patterns, *pool)) patterns = built->patterns();
  }
  ::runtime::async::co_spawn(executor,
                             list_tree_ahead(self, std::move(pool), std::move(lister), root.native(), std::move(patterns),
                                       std::move(token)),
                             asio::detached);
  return self;
}

asio::awaitable<void> ListingAhead::ready() { (void)co_await runtime::async::Completion<bool>::wait(done_); }

std::size_t ListingAhead::pending_directories() const {
  std::lock_guard lock(mutex_);
  return listed_.size();
}

void ListingAhead::store(std::string directory, std::vector<platform::ListedEntry> entries) {
  std::lock_guard lock(mutex_);
  listed_.insert_or_assign(std::move(directory), std::move(entries));
}

void ListingAhead::finish() { done_->set(true); }

// The lookup compares the native path text, so a directory spelled differently from the stored key
// misses. Erasing under the same lock as the lookup is what limits a listing to one use.
std::optional<std::vector<platform::ListedEntry>> ListingAhead::take(const std::filesystem::path& directory) {
  std::lock_guard lock(mutex_);
  auto it = listed_.find(directory.native());
  if (it == listed_.end()) return std::nullopt;
  auto entries = std::move(it->second);
  listed_.erase(it);
  return entries;
}

std::expected<std::unique_ptr<platform::DirectoryListing>, platform::IoError> ListingAhead::open(
    const std::filesystem::path& directory) {
  if (auto entries = take(directory)) return std::make_unique<ServedListing>(std::move(*entries));
  return lister_->open(directory);
}

std::expected<platform::EntryMetadata, platform::IoError> ListingAhead::metadata(const std::filesystem::path& path) {
  return lister_->metadata(path);
}

std::expected<std::string, platform::IoError> ListingAhead::read_link(const std::filesystem::path& path) {
  return lister_->read_link(path);
}

std::expected<bool, platform::IoError> ListingAhead::exists(const std::filesystem::path& path) { return lister_->exists(path); }

std::expected<void, platform::IoError> ListingAhead::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return lister_->rename(from, to);
}

std::uint64_t ListingAhead::processor_count() { return lister_->processor_count(); }

}  // namespace patcher::patch::verifier
