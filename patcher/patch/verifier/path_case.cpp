/*
 * Gives entries found on disk the letter case the manifest uses. Manifest paths go in first
 * through insert, which files them under a lower-cased key. reconcile_path_case then asks
 * correction about a listed entry, runs the rename on the blocking pool if there is an answer, and
 * returns the pair of paths to continue with. The rename is tried directly, then by way of a
 * temporary name. If it fails, the failure is logged and the entry keeps its old paths, so the
 * scan can go on.
 */
#include "patcher/patch/verifier/path_case.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace patcher::patch::verifier {
namespace lg = runtime::log;

namespace {

constexpr std::string_view kPathCaseTarget = "patcher::patch::windows_path_case";

void lower_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Component-wise equality; '/' and '\' both separate, repeats do not count.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The parts are views into the argument, which is why the two strings are named locals below and
  // outlive the comparison. An empty piece before a separator is skipped: "a//b" and "a\b" both
  // give {a, b}.
  auto split = [](const std::string& s) {
    std::vector<std::string_view> parts;
    std::string_view rest(s);
    while (!rest.empty()) {
      const auto sep = rest.find_first_of("/\\");
      if (sep != 0) parts.push_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
    return parts;
  };
  const std::string sa = a.string(), sb = b.string();
  // The split loses a leading '/', so "/a" and "a" would look equal without the second test.
  return split(sa) == split(sb) && (sa.starts_with('/') == sb.starts_with('/'));
}

}  // namespace

void ExpectedPathCase::insert(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return;
  path.erase(0, first);
  std::string key = path;
  lower_ascii(key);
  // A key once met in two casings stays in ambiguous_, so a third path cannot bring it back: after
  // "Data/a.pak" and "data/a.pak", neither casing is offered.
  if (ambiguous_.contains(key)) return;
  if (auto it = expected_.find(key); it != expected_.end()) {
    if (it->second == path) return;
    expected_.erase(it);
    ambiguous_.insert(std::move(key));
    return;
  }
  expected_.emplace(std::move(key), std::move(path));
}

const std::string* ExpectedPathCase::correction(std::string_view relative_path) {
  if (expected_.empty()) return nullptr;
  lookup_.assign(relative_path);
  lower_ascii(lookup_);
  auto it = expected_.find(lookup_);
  if (it == expected_.end() || it->second == relative_path) return nullptr;
  if (it->second.empty() || !equal_ignoring_ascii_case(it->second, relative_path)) return nullptr;
  // Points into expected_, where a later insert may erase the entry; copy the text if it has to
  // last.
  return &it->second;
}

std::expected<void, platform::IoError> rename_path_case(platform::DirectoryLister& lister, std::atomic<std::uint64_t>& counter,
                                              const std::filesystem::path& from, const std::filesystem::path& to) {
  if (same_components(from, to)) return {};
  if (lister.rename(from, to)) return {};
  const std::string name = from.has_filename() ? from.filename().string() : std::string("path");
  std::filesystem::path temp;
  while (true) {
    // fetch_add gives concurrent renames different numbers, and the existence check covers names
    // already on disk. For an entry "x", a counter at 10 gives "x.rg-case-fix-000000000000000a".
    const std::uint64_t n = counter.fetch_add(1);
    temp = from.parent_path() / fmt::format("{}.rg-case-fix-{:016x}", name, n);
    auto exists = lister.exists(temp);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) break;
  }
  if (auto moved = lister.rename(from, temp); !moved) return moved;
  auto done = lister.rename(temp, to);
  // Tries to give the entry its old name back. The outcome of this move is dropped; the caller
  // sees the error of the second step.
  if (!done) (void)lister.rename(temp, from);
  return done;
}

boost::asio::awaitable<std::pair<std::filesystem::path, std::string>> reconcile_path_case(
    runtime::BlockingPool& pool, std::shared_ptr<platform::DirectoryLister> lister, std::atomic<std::uint64_t>& counter,
    ExpectedPathCase& expected, std::filesystem::path absolute, std::string relative,
    const std::filesystem::path& install_root) {
  const std::string* wanted = expected.correction(relative);
  if (wanted == nullptr) co_return std::pair{std::move(absolute), std::move(relative)};
  // Copied before the coroutine suspends, since wanted points into the map of expected.
  std::string to_relative = *wanted;
  std::filesystem::path target = install_root / to_relative;
  std::expected<void, platform::IoError> renamed;
  {
    lg::Span span(lg::Level::Info, kPathCaseTarget, "PatchVerifier::RenamePathCase");
    // The job holds its own share of the lister and copies of both paths. The counter is only
    // referenced, so it must live until the job ends.
    auto job = co_await runtime::run_blocking(pool, runtime::CancellationToken{},
                                              [lister, &counter, absolute, target](const runtime::CancellationToken&) {
                                                return rename_path_case(*lister, counter, absolute, target);
                                              });
    if (job) {
      renamed = std::move(*job);
    } else {
      renamed = std::unexpected(platform::IoError::custom(runtime::IoErrorKind::Other, "rename task failed"));
    }
  }
  if (!renamed) {
    lg::warn(kPathCaseTarget, "failed to correct on-disk path casing",
             {lg::field("from", relative), lg::field("to", to_relative), lg::field("error", renamed.error().to_string())});
    co_return std::pair{std::move(absolute), std::move(relative)};
  }
  lg::info(kPathCaseTarget, "corrected on-disk path casing", {lg::field("from", relative), lg::field("to", to_relative)});
  if (same_components(target, absolute)) co_return std::pair{std::move(absolute), std::move(relative)};
  co_return std::pair{std::move(target), std::move(to_relative)};
}

}  // namespace patcher::patch::verifier
