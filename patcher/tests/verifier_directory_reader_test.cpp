// The parallel directory reader against a fake lister: request order,
// sharding, first error in request order, cancellation; and the install
// listed ahead of its verification.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "patcher/patch/verifier/directory_reader.hpp"
#include "patcher/patch/verifier/listing_ahead.hpp"
#include "patcher/patch/verifier/scan_records.hpp"
#include "testing/support/run_awaitable.hpp"

namespace patcher::patch::verifier {
namespace {

namespace asio = boost::asio;

// The script for one directory: what a listing yields, in this order, and where it fails. An
// entry's kind is not stored here but follows from the prefix of its name.
struct FakeDirectory {
  FakeDirectory() = default;
  explicit FakeDirectory(std::vector<std::string> n) : names(std::move(n)) {}
  std::vector<std::string> names;
  std::optional<IoError> open_error;
  std::optional<std::size_t> fail_after;  // read error after this many entries
  // Slept once while the directory is opened, not for each entry.
  std::chrono::milliseconds delay{0};
};

// Serves listings from the dirs map and records each attempt to open one. Worker threads read the
// map without the lock, so a test must finish changing it before a listing starts.
class FakeLister final : public platform::DirectoryLister {
 public:
  std::map<std::string, FakeDirectory> dirs;
  std::uint64_t processors = 4;
  std::vector<std::string> opened;  // in open order, across threads
  // Called on the opening thread, outside the lock, after the path has been recorded.
  std::function<void()> on_open;
  std::mutex mutex;

  std::expected<std::unique_ptr<platform::DirectoryListing>, IoError> open(const std::filesystem::path& p) override {
    {
      // Several workers open directories at once, so the record needs the lock. It is released
      // before the hook and the delay, which would otherwise make the workers wait for one
      // another.
      std::lock_guard lock(mutex);
      // Recorded before the lookup, so opens that fail show up in the list as well.
      opened.push_back(p.string());
    }
    if (on_open) on_open();
    auto it = dirs.find(p.string());
    // A path with no script behaves like a directory that has vanished.
    if (it == dirs.end()) return std::unexpected(IoError::from_errno(ENOENT));
    if (it->second.open_error) return std::unexpected(*it->second.open_error);
    std::this_thread::sleep_for(it->second.delay);
    // The listing refers to the map's entry instead of copying it, so that entry must stay in dirs
    // until the listing is finished.
    return std::make_unique<Listing>(it->second);
  }
  std::expected<platform::EntryMetadata, IoError> metadata(const std::filesystem::path&) override { return platform::EntryMetadata{}; }
  std::expected<std::string, IoError> read_link(const std::filesystem::path&) override { return std::string(); }
  std::expected<bool, IoError> exists(const std::filesystem::path&) override { return false; }
  std::expected<void, IoError> rename(const std::filesystem::path&, const std::filesystem::path&) override { return {}; }
  std::uint64_t processor_count() override { return processors; }

 private:
  struct Listing final : platform::DirectoryListing {
    explicit Listing(const FakeDirectory& d) : dir(d) {}
    std::expected<std::optional<platform::ListedEntry>, IoError> next() override {
      // Tested before the end of the names, so fail_after equal to the number of names gives an
      // error after the last entry instead of a normal end. With names x and y and fail_after 1, x
      // is returned and the next call fails.
      if (dir.fail_after && at == *dir.fail_after) return std::unexpected(IoError::from_errno(EIO));
      // A successful result holding an empty optional marks the end, which keeps it apart from an
      // error.
      if (at == dir.names.size()) return std::optional<platform::ListedEntry>();
      const std::string& n = dir.names[at++];
      platform::EntryMetadata m;
      if (n.starts_with("dir")) m.attributes = platform::kAttributeDirectory;
      // A link carries the directory attribute as well, so a reader that looked at that attribute
      // alone would take it for a directory.
      if (n.starts_with("link")) {
        m.attributes = platform::kAttributeDirectory | platform::kAttributeReparsePoint;
        m.reparse_tag = platform::kReparseTagSymlink;
      }
      if (n.starts_with("placeholder")) {  // a reparse point that is no name surrogate
        m.attributes = platform::kAttributeDirectory | platform::kAttributeReparsePoint;
        m.reparse_tag = 0x9000001A;
      }
      return std::optional<platform::ListedEntry>(platform::ListedEntry{n, m});
    }
    const FakeDirectory& dir;
    std::size_t at = 0;
  };
};

class VerifierDirectoryReaderTest : public ::testing::Test {
 protected:
  // Turns the asynchronous reader into a blocking call: it starts a coroutine on io and runs io on
  // the test thread until the result is there. By default it goes through the fake lister with a
  // token that is not cancelled; passing another lister lets a test read through a ListingAhead.
  PatcherResult<std::vector<DirectoryEntry>> read(std::vector<DirectoryRequest> requests,
                                                  runtime::CancellationToken token = {},
                                                  std::shared_ptr<platform::DirectoryLister> through = nullptr) {
    std::optional<PatcherResult<std::vector<DirectoryEntry>>> out;
    if (!through) through = lister;
    asio::co_spawn(io,
                   [&]() -> asio::awaitable<void> {
                     out.emplace(co_await read_directories(pool, through, std::move(requests), token));
                   },
                   asio::detached);
    while (!out) {
      // While the pool is listing, io can run out of work and stop, and a stopped context returns
      // at once without running handlers. Restarting it lets the coroutine's continuation run when
      // a worker posts it.
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    // Leaves io ready for the next call, as several tests read more than once.
    io.restart();
    return std::move(*out);
  }

  // Request i asks for "/r/d<i>" with the relative path "d<i>", the same keys under which the
  // tests fill the lister's map.
  static std::vector<DirectoryRequest> requests(int n, bool with_metadata = true) {
    std::vector<DirectoryRequest> r;
    for (int i = 0; i < n; ++i) r.push_back({"/r/d" + std::to_string(i), "d" + std::to_string(i), with_metadata});
    return r;
  }

  asio::io_context io;
  // More threads than the reader's limit of 8 workers, so the pool does not hold back the
  // sharding.
  runtime::BlockingPool pool{16};
  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
};

// The limit follows the processor count up to 8. A count of 0 also gives 8, so there is no case
// with zero workers.
TEST_F(VerifierDirectoryReaderTest, WorkerLimit) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{0, 8}, {1, 1}, {4, 4}, {7, 7}, {8, 8}, {16, 8}};
  for (auto [processors, workers] : cases) EXPECT_EQ(worker_limit(processors), workers) << processors;
}

// With four workers, requests 0 to 3 are the first of their shards and each is delayed, yet their
// entries must still come first in the result.
TEST_F(VerifierDirectoryReaderTest, EntriesComeBackInRequestOrderWhateverFinishesFirst) {
  for (int i = 0; i < 20; ++i) {
    FakeDirectory d;
    d.names = {"a" + std::to_string(i), "dirb", "linkc", "placeholder"};
    // Early shards are the slow ones.
    d.delay = std::chrono::milliseconds(i < 4 ? 20 : 0);
    lister->dirs["/r/d" + std::to_string(i)] = d;
  }
  auto r = read(requests(20));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 80u);
  for (int i = 0; i < 20; ++i) {
    // Each directory has four names, so the entries of request i start at 4 * i; those of request
    // 3 start at index 12.
    const auto* e = &(*r)[static_cast<std::size_t>(i) * 4];
    EXPECT_EQ(e[0].relative_path, "d" + std::to_string(i) + "/a" + std::to_string(i));
    EXPECT_EQ(e[0].absolute_path, std::filesystem::path("/r/d" + std::to_string(i)) / ("a" + std::to_string(i)));
    EXPECT_FALSE(e[0].is_dir);
    EXPECT_TRUE(e[1].is_dir && !e[1].is_symlink);
    // A symlink is reported as a link only, even though its attributes also mark a directory.
    EXPECT_TRUE(!e[2].is_dir && e[2].is_symlink);
    // A reparse point that is not a link still counts as a directory, so a scan would go into it.
    EXPECT_TRUE(e[3].is_dir && !e[3].is_symlink);
    EXPECT_TRUE(e[0].metadata.has_value());
  }
}

TEST_F(VerifierDirectoryReaderTest, WithoutFilePathsOnlyDirectoriesAndLinksGetTheirAbsolutePath) {
  lister->dirs["/r/d0"] = FakeDirectory({"file", "dirb", "linkc", "placeholder"});
  // The last flag turns off absolute paths for files; metadata stays on.
  auto r = read({{"/r/d0", "d0", true, false}});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 4u);
  // The plain file gets an empty path. The placeholder counts as a directory and so keeps its own.
  const std::vector<std::filesystem::path> expected = {"", "/r/d0/dirb", "/r/d0/linkc", "/r/d0/placeholder"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*r)[i].absolute_path, expected[i]) << i;
    EXPECT_EQ((*r)[i].relative_path, "d0/" + lister->dirs["/r/d0"].names[i]);
  }
}

TEST_F(VerifierDirectoryReaderTest, EntriesCarryTheirNameAndIdsAsTheScanReadsThemFromTheRelativePath) {
  // A listed name holding a separator ends the relative path in another
  // part and another parent than its directory: both follow the path text.
  lister->dirs["/r"] = FakeDirectory({"top", "dirtop"});
  lister->dirs["/r/d0"] = FakeDirectory({"file", "back\\slash", "dirsub"});
  struct Case {
    DirectoryRequest request;
    std::vector<std::string> relative;  // as joined from the request's path and the listed name
  };
  // The last two cases differ only in the final flag, which asks for the relative path text of
  // files. Ids, parents and names must be the same in both.
  const std::vector<Case> cases = {
      {{"/r", "", true, false, false}, {"top", "dirtop"}},
      {{"/r/d0", "d0", true, false, false}, {"d0/file", "d0/back\\slash", "d0/dirsub"}},
      {{"/r/d0", "d0", true, false, true}, {"d0/file", "d0/back\\slash", "d0/dirsub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.absolute_path.string() + (c.request.file_relative_paths ? " with texts" : ""));
    auto r = read({c.request});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), c.relative.size());
    for (std::size_t i = 0; i < c.relative.size(); ++i) {
      const DirectoryEntry& e = (*r)[i];
      const std::string& path = c.relative[i];
      // The expected parent is taken from the joined path text and not from the request, since a
      // separator inside a listed name can move it.
      const auto parent = path_parent(path);
      EXPECT_EQ(e.path_id, stored_path_id(path)) << path;
      EXPECT_EQ(e.has_parent, parent.has_value()) << path;
      EXPECT_EQ(e.parent_id, parent ? stored_path_id(*parent) : 0) << path;
      // The name is what follows the last separator of either kind: "d0/back\slash" gives "slash",
      // and "top", which has none, stays whole.
      EXPECT_EQ(e.name, path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1));
      // Each read here passes a single request, so its index is 0.
      EXPECT_EQ(e.request, 0u);
      // Files keep their text only when asked, or when their name alone
      // would not give it back; directories always keep it.
      const bool kept = e.is_dir || c.request.file_relative_paths || path.find('\\') != std::string::npos;
      // Without the flag, "d0/file" is expected to be empty, while "d0/dirsub" and "d0/back\slash"
      // keep their full text.
      EXPECT_EQ(e.relative_path, kept ? path : std::string()) << path;
    }
  }
}

TEST_F(VerifierDirectoryReaderTest, ShardsAreDealtRoundRobin) {
  // Four processors: shard k lists k, k+4, ...; each shard opens in order.
  for (int i = 0; i < 20; ++i) lister->dirs["/r/d" + std::to_string(i)] = FakeDirectory({"x"});
  auto r = read(requests(20));
  ASSERT_TRUE(r);
  std::map<int, std::vector<int>> order;  // shard -> requests in open order
  // The shards' opens mix in the shared record depending on thread timing. Only the order within
  // one shard is fixed, so the requests are grouped by shard before comparing.
  for (const std::string& p : lister->opened) {
    // Skips the four characters of "/r/d": "/r/d12" gives 12, which belongs to shard 12 % 4 = 0.
    const int i = std::stoi(p.substr(4));
    order[i % 4].push_back(i);
  }
  EXPECT_EQ(order[0], (std::vector<int>{0, 4, 8, 12, 16}));
  EXPECT_EQ(order[3], (std::vector<int>{3, 7, 11, 15, 19}));
  // One request: one worker; no requests: nothing opened.
  lister->opened.clear();
  ASSERT_TRUE(read({}));
  EXPECT_TRUE(lister->opened.empty());
}

// Leaving out the metadata must not lose the kind, which is read from the attributes before they
// are dropped.
TEST_F(VerifierDirectoryReaderTest, WithoutMetadataEntriesStillKnowTheirKind) {
  lister->dirs["/r/d0"] = FakeDirectory({"dirx", "linky", "f"});
  auto r = read(requests(1, false));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  for (const auto& e : *r) EXPECT_FALSE(e.metadata.has_value());
  EXPECT_TRUE((*r)[0].is_dir);
  EXPECT_TRUE((*r)[1].is_symlink);
}

// Workers can hit errors in any order, so the reader has to choose by request index to give the
// same message on each run. One failing directory fails the whole read.
TEST_F(VerifierDirectoryReaderTest, TheFirstErrorInRequestOrderWins) {
  struct Case {
    const char* name;
    // The first case lists 2 before 0 on purpose: the expected error is that of the lowest index,
    // not of the first one named.
    std::vector<int> failing;  // requests whose open fails
    std::optional<int> read_failing;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"requests 0 and 2 fail", {2, 0}, std::nullopt, "Error listing contents of install path"},
      {"a vanished directory", {3}, std::nullopt, "Error listing contents of install path"},
      {"a read error", {}, 1, "Error listing contents of install path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lister->dirs.clear();
    for (int i = 0; i < 6; ++i) lister->dirs["/r/d" + std::to_string(i)] = FakeDirectory({"x", "y"});
    for (int i : c.failing) lister->dirs["/r/d" + std::to_string(i)].open_error = IoError::from_errno(EACCES);
    // The directory opens and yields x, then fails, which exercises the error path for reading
    // instead of the one for opening.
    if (c.read_failing) lister->dirs["/r/d" + std::to_string(*c.read_failing)].fail_after = 1;
    auto r = read(requests(6));
    ASSERT_FALSE(r);
    // For {2, 0} this is 0. The read error case has no failing opens, so its index comes from
    // read_failing, which is set there.
    const int first = c.failing.empty() ? *c.read_failing : *std::min_element(c.failing.begin(), c.failing.end());
    const auto chain = r.error().chain();
    // The general message, the one naming the directory and at least one cause below them. Fatal
    // because the next checks index into the chain.
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[0], c.text);
    EXPECT_EQ(chain[1], std::string(c.failing.empty() ? "Error reading next entry in directory" : "Error opening directory") +
                            " /r/d" + std::to_string(first));
  }
}

TEST_F(VerifierDirectoryReaderTest, CancellationDuringTheListingOrAfterItIsCancelled) {
  for (int i = 0; i < 3; ++i) lister->dirs["/r/d" + std::to_string(i)] = FakeDirectory({"x"});
  runtime::CancellationToken token;
  // The directories themselves list without error, so the failure can only come from the token,
  // cancelled by a worker in the middle of the work.
  lister->on_open = [&] { token.cancel(); };
  auto r = read(requests(3), token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<PatcherError::Cancelled>());
  lister->on_open = nullptr;
  // The second half covers a token that is already cancelled when the read starts.
  runtime::CancellationToken before;
  before.cancel();
  auto r2 = read(requests(3), before);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is<PatcherError::Cancelled>());
}

// Returns the relative paths in result order. For files this relies on requests that keep the path
// text, as those in the tests below do by default.
std::vector<std::string> names_of(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const DirectoryEntry& e : entries) names.push_back(e.relative_path);
  return names;
}

// A ListingAhead lists the tree in advance and then stands in as the lister. Each stored listing
// is handed out once; any other request goes to the real lister, so a second read sees the current
// state.
TEST_F(VerifierDirectoryReaderTest, ListedAheadEachDirectoryIsServedOnceThenListedAgain) {
  lister->dirs["/r"] = FakeDirectory({"a", "dir1", "dirskip", "link2", "dirbad"});
  lister->dirs["/r/dir1"] = FakeDirectory({"b", "dir3"});
  lister->dirs["/r/dir1/dir3"] = FakeDirectory();
  lister->dirs["/r/dirskip"] = FakeDirectory({"c"});
  lister->dirs["/r/link2"] = FakeDirectory({"x"});
  lister->dirs["/r/dirbad"].open_error = IoError::from_errno(EACCES);
  auto shared_pool = std::make_shared<runtime::BlockingPool>(16);
  auto ahead = ListingAhead::start(io.get_executor(), shared_pool, lister, "/r", {"dirskip"}, {});
  // The listing needs io to make progress, so io is run here until ready() completes. After that
  // the map can be changed without a worker reading it.
  testing_support::run_awaitable(io, [&]() -> asio::awaitable<bool> {
    co_await ahead->ready();
    co_return true;
  }());
  // Excluded directories and links are not descended; what fails is left
  // to the scan.
  EXPECT_EQ(std::set<std::string>(lister->opened.begin(), lister->opened.end()),
            (std::set<std::string>{"/r", "/r/dir1", "/r/dir1/dir3", "/r/dirbad"}));
  // The stored ones are /r, /r/dir1 and /r/dir1/dir3. /r/dirbad was opened too, but its failure is
  // not kept.
  EXPECT_EQ(ahead->pending_directories(), 3u);

  // Served as listed ahead (a later change is not seen), once; then listed.
  lister->dirs["/r/dir1"].names.push_back("late");
  // Cleared so that the record shows only opens made by the reads that follow.
  lister->opened.clear();
  auto served = read({{"/r/dir1", "dir1", true}}, {}, ahead);
  ASSERT_TRUE(served) << served.error().to_string();
  EXPECT_EQ(names_of(*served), (std::vector<std::string>{"dir1/b", "dir1/dir3"}));
  EXPECT_TRUE((*served)[1].is_dir && (*served)[1].metadata.has_value());
  // No open at all proves that the entries came from the stored listing.
  EXPECT_TRUE(lister->opened.empty());
  auto again = read({{"/r/dir1", "dir1", true}}, {}, ahead);
  ASSERT_TRUE(again);
  EXPECT_EQ(names_of(*again), (std::vector<std::string>{"dir1/b", "dir1/dir3", "dir1/late"}));
  EXPECT_EQ(lister->opened, (std::vector<std::string>{"/r/dir1"}));
  // Not listed ahead: the lister's answer, failures included.
  auto skipped = read({{"/r/dirskip", "dirskip", true}}, {}, ahead);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(names_of(*skipped), (std::vector<std::string>{"dirskip/c"}));
  // The earlier failure was not stored, so the directory is opened again and the error reaches the
  // caller with its usual message.
  auto bad = read({{"/r/dirbad", "dirbad", true}}, {}, ahead);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain().at(1), "Error opening directory /r/dirbad");
  // Only the stored listing of /r/dir1 has been used up; /r and /r/dir1/dir3 still wait. The reads
  // that went to the lister leave the count alone.
  EXPECT_EQ(ahead->pending_directories(), 2u);
}

// Even with nothing listed, ready() has to complete, or whoever awaits it would hang.
TEST_F(VerifierDirectoryReaderTest, ListingAheadWithACancelledTokenListsNothingAndIsReady) {
  lister->dirs["/r"] = FakeDirectory({"a", "dir1"});
  lister->dirs["/r/dir1"] = FakeDirectory({"b"});
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  auto ahead = ListingAhead::start(io.get_executor(), std::make_shared<runtime::BlockingPool>(4), lister, "/r", {},
                                   cancelled);
  testing_support::run_awaitable(io, [&]() -> asio::awaitable<bool> {
    co_await ahead->ready();
    co_return true;
  }());
  EXPECT_TRUE(lister->opened.empty());
  EXPECT_EQ(ahead->pending_directories(), 0u);
  // This read has its own token, so cancelling the listing ahead does not affect it and the
  // entries come from the lister.
  auto listed = read({{"/r", "", true}}, {}, ahead);
  ASSERT_TRUE(listed);
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"a", "dir1"}));
}

}  // namespace
}  // namespace patcher::patch::verifier
