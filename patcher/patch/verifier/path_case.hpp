#pragma once
// Path-case correction: an entry whose relative path differs from the
// manifest's only in the case of ASCII letters is renamed on disk to the
// manifest's casing, and the scan goes on under the corrected path.
//
// ExpectedPathCase is owned by one file-system scan and used by its task
// only. The rename counter behind the temporary names is owned by the caller
// (one per lister is enough: names only need to be unused, which is checked).

#include <utility>  // before the asio headers, which use std::exchange
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/file_system/directory_lister.hpp"
#include "runtime/blocking_pool.hpp"

namespace patcher::patch::verifier {

class ExpectedPathCase {
 public:
  ExpectedPathCase() = default;
  ExpectedPathCase(const ExpectedPathCase&) = delete;
  ExpectedPathCase& operator=(const ExpectedPathCase&) = delete;

  void reserve(std::size_t n) { expected_.reserve(n); }
  // Enters one manifest path; a key with two casings in the manifest is
  // dropped for good.
  void insert(std::string path);
  bool empty() const { return expected_.empty(); }
  // The manifest's casing of a relative path, when it differs from it only
  // in the case of ASCII letters; null otherwise.
  const std::string* correction(std::string_view relative_path);

 private:
  std::string lookup_;
  std::unordered_map<std::string, std::string> expected_;
  std::unordered_set<std::string> ambiguous_;
};

// Renames `from` to `to` (which differ only in case). A failed direct rename
// goes through a temporary sibling "<name>.rg-case-fix-<16 hex digits>"; if
// the second step fails the entry is moved back. Never replaces an entry.
std::expected<void, platform::IoError> rename_path_case(platform::DirectoryLister& lister, std::atomic<std::uint64_t>& counter,
                                              const std::filesystem::path& from, const std::filesystem::path& to);

// Reconciles one listed entry and returns the (absolute, relative) pair to
// use from now on. Logs its own outcome; never fails.
boost::asio::awaitable<std::pair<std::filesystem::path, std::string>> reconcile_path_case(
    runtime::BlockingPool& pool, std::shared_ptr<platform::DirectoryLister> lister, std::atomic<std::uint64_t>& counter,
    ExpectedPathCase& expected, std::filesystem::path absolute, std::string relative,
    const std::filesystem::path& install_root);

}  // namespace patcher::patch::verifier
