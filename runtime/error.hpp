#pragma once
// A generic error value for components without an error enumeration of their
// own (the agent's start-up, the launcher, tools): a fixed kind text, a detail
// message and context layers added by callers. Components with their own
// enumerations (the patcher's PatcherError, the download engine's
// DownloadError) model the same shape and expose the same `chain()`.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

class Error {
 public:
  Error(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}

  // Adds a context layer in front of everything already present.
  Error with_context(std::string context) && {
    contexts_.push_back(std::move(context));
    return std::move(*this);
  }

  // Snake-case kind of the innermost failure ("io_error", "invalid_argument", ...).
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

  // Outermost context first, the innermost message last.
  std::vector<std::string> chain() const {
    std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
    out.push_back(message_);
    return out;
  }

  // The display form: the outermost layer alone.
  std::string to_string() const { return contexts_.empty() ? message_ : contexts_.back(); }

 private:
  std::string code_;
  std::string message_;
  std::vector<std::string> contexts_;  // innermost first
};

template <class T>
using Result = std::expected<T, Error>;

// Joins an error chain into one line per layer (for command-line output).
template <class E>
std::string format_chain(const E& error) {
  std::string out;
  for (const auto& line : error.chain()) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace runtime
