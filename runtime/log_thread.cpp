/*
 * Keeps a number and an optional name per thread in thread-local storage, so reading them needs no
 * lock.
 */
#include "runtime/log_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace runtime::log {
namespace {

std::uint64_t next_thread_number() {
  // Process-wide on purpose: thread numbers must be unique across the process.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

thread_local const std::uint64_t tls_number = next_thread_number();
thread_local std::optional<std::string> tls_name;
// On Linux the main thread's id equals the process id.
thread_local const bool tls_is_main = ::gettid() == ::getpid();

}  // namespace

std::uint64_t thread_number() { return tls_number; }

void set_thread_name(std::string_view name) {
  tls_name = std::string(name);
  // Linux allows 15 bytes plus the terminator and refuses longer names; tls_name keeps the full
  // one.
  const std::string os_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

std::optional<std::string> thread_name() {
  if (tls_name) return tls_name;
  if (tls_is_main) return std::string("main");
  return std::nullopt;
}

}  // namespace runtime::log
