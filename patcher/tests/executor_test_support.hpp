#pragma once
// Helpers shared by the executor tests: a temporary directory, bytes, and
// running a coroutine to its end on an io_context.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <optional>

namespace patcher::patch::executor::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-executor-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Runs `aw` to its end. A work guard keeps the loop alive while the
// coroutine waits for blocking-pool threads.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  auto guard = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
    guard.reset();
  });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace patcher::patch::executor::test
