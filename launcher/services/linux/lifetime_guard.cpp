/*
 * Recognizes guard mode from the arguments and then blocks, discarding input until it ends.
 */
#include "launcher/services/linux/lifetime_guard.hpp"

#include <unistd.h>

#include <cerrno>

namespace launcher::services {

std::optional<int> run_lifetime_guard(std::span<const std::string> args, int input_fd) {
  if (args.size() != 2 || args[1] != kLifetimeGuardFlag) return std::nullopt;
  char buffer[64];
  for (;;) {
    const auto n = ::read(input_fd, buffer, sizeof buffer);
    if (n == 0) return 0;
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno != EINTR) return 1;
  }
}

}  // namespace launcher::services
