#pragma once
// AgentError: the agent's one general error value. It keeps the chain of a
// failure as typed links, outermost first: context sentences added on the
// way up, the agent's own CodedError, the patcher's PatcherError (moved in
// whole, with its own causes), an operating-system IoError, an HTTP or JSON
// failure, a download-engine failure, a game-launch failure, or a plain
// message. The classification (classification.hpp) and the context search
// (error_context.hpp) read the links by type; the texts are for people.
//
// Values are move-only (a PatcherError is); clone() makes an independent copy.

#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "duskline/errors/coded_error.hpp"
#include "duskline/errors/links.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/error.hpp"
#include "runtime/io_error.hpp"

namespace duskline::errors {

// A text without a type the classification knows: a context layer, or a
// plain failure of its own.
struct MessageLink {
  std::string text;
};

using Link = std::variant<MessageLink, CodedError, patcher::patch::PatcherError, runtime::IoError, HttpError, JsonError,
                          GameLaunchError, DownloadError>;

class AgentError {
 public:
  // One link: the failure itself.
  AgentError(CodedError e);                    // NOLINT(google-explicit-constructor)
  AgentError(patcher::patch::PatcherError e);  // NOLINT(google-explicit-constructor)
  AgentError(runtime::IoError e);              // NOLINT(google-explicit-constructor)
  AgentError(HttpError e);                     // NOLINT(google-explicit-constructor)
  AgentError(JsonError e);                     // NOLINT(google-explicit-constructor)
  AgentError(GameLaunchError e);               // NOLINT(google-explicit-constructor)
  AgentError(DownloadError e);                 // NOLINT(google-explicit-constructor)
  // A plain message error.
  static AgentError message(std::string text);
  // The layers of a generic runtime::Error as plain messages (its kind text
  // is not a code of the agent's and is not kept).
  static AgentError from_runtime(const runtime::Error& error);

  AgentError(AgentError&&) noexcept;
  AgentError& operator=(AgentError&&) noexcept;
  ~AgentError();
  AgentError(const AgentError&) = delete;
  AgentError& operator=(const AgentError&) = delete;

  // Puts a context sentence in front of the chain.
  AgentError with_context(std::string context) &&;
  // Puts a typed link in front of the chain (an HTTP error over the JSON
  // reader's failure, for example).
  AgentError wrapped_in(Link outer) &&;

  // Links, outermost first.
  std::size_t size() const { return links_.size(); }
  const Link& link(std::size_t i) const { return links_[links_.size() - 1 - i]; }
  const Link& outermost() const { return links_.back(); }

  // The first link of type T, outermost first (a PatcherError's own causes
  // are not searched).
  template <class T>
  const T* find() const {
    for (auto it = links_.rbegin(); it != links_.rend(); ++it)
      if (const auto* v = std::get_if<T>(&*it)) return v;
    return nullptr;
  }

  // Display texts of the whole chain, outermost first; a PatcherError gives
  // its own chain of causes.
  std::vector<std::string> chain() const;
  // The display form: the outermost text.
  std::string to_string() const;
  // The alternate form: every text of chain() joined by ": ".
  std::string alternate() const;

  AgentError clone() const;

 private:
  AgentError() = default;
  std::vector<Link> links_;  // innermost first, so a context is a push_back
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

// CodedError::into_error as a free function.
AgentError into_error(CodedError error);

// The display text of one link alone.
std::string link_text(const Link& link);

}  // namespace duskline::errors
