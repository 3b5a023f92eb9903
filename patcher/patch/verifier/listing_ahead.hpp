#pragma once
// ListingAhead: the install tree listed before its verification needs it,
// while the release manifest and the patch database load, so that an
// up-to-date install does not wait for its listing after them.
//
// It is a DirectoryLister for the verification's file-system scan: a
// directory it listed ahead is served once from memory (with the metadata
// read then), anything else (and anything a second time) comes from the
// lister it wraps, and so do all other facilities. It never fails: a
// directory it could not list is left to the scan, which then reads it and
// reports what goes wrong. Excluded directories are not descended, as the
// scan does not descend them either; links are never followed.
//
// Only one verification may use it, before the install changes (the caller
// hands it to the first verification of an update and drops it after).

#include <utility>  // before the asio headers, which use std::exchange
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/file_system/directory_lister.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::verifier {

class ListingAhead final : public platform::DirectoryLister, public std::enable_shared_from_this<ListingAhead> {
 public:
  // Starts listing `root` on the pool (level by level, each level spread
  // over the directory reader's workers), driven from `executor`.
  // `exclude_patterns` are the verification's exclusion patterns.
  static std::shared_ptr<ListingAhead> start(boost::asio::any_io_executor executor,
                                             std::shared_ptr<runtime::BlockingPool> pool,
                                             std::shared_ptr<platform::DirectoryLister> lister, std::filesystem::path root,
                                             const std::vector<std::string>& exclude_patterns,
                                             runtime::CancellationToken token);

  // Completes once the listing has ended (also when it was cancelled). At
  // most one waiter.
  boost::asio::awaitable<void> ready();

  // The number of directories listed ahead and not yet served.
  std::size_t pending_directories() const;

  // A directory's entries as listed ahead, handed over (once), or none when
  // it was not listed ahead: what open() serves, without a listing object.
  std::optional<std::vector<platform::ListedEntry>> take(const std::filesystem::path& directory);

  std::expected<std::unique_ptr<platform::DirectoryListing>, platform::IoError> open(const std::filesystem::path& directory) override;
  std::expected<platform::EntryMetadata, platform::IoError> metadata(const std::filesystem::path& path) override;
  std::expected<std::string, platform::IoError> read_link(const std::filesystem::path& path) override;
  std::expected<bool, platform::IoError> exists(const std::filesystem::path& path) override;
  std::expected<void, platform::IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::uint64_t processor_count() override;

  struct Private {};
  ListingAhead(Private, std::shared_ptr<platform::DirectoryLister> lister);

  // The listing's own steps (public for the driving coroutine only).
  void store(std::string directory, std::vector<platform::ListedEntry> entries);
  void finish();

 private:
  std::shared_ptr<platform::DirectoryLister> lister_;
  std::shared_ptr<runtime::async::Completion<bool>> done_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<platform::ListedEntry>> listed_;  // guarded by mutex_
};

}  // namespace patcher::patch::verifier
