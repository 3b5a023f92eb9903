/*
 * Builds, extends and prints error chains. The links are stored innermost first, so adding a layer
 * is an append, and the readers walk backwards to give the outermost text first. A PatcherError is
 * one link here but holds causes of its own, and it cannot be copied, so chain and clone treat it
 * apart from the other link types.
 */
#include "duskline/errors/agent_error.hpp"

#include "runtime/overloaded.hpp"

namespace duskline::errors {

using patcher::patch::PatcherError;

std::string GameLaunchError::to_string() const {
  return std::visit(runtime::Overloaded{
                        [](const InvalidExecutablePath& e) {
                          return "game executable path is not a file: " + e.path.string();
                        },
                        [](const MissingExecutable& e) { return "game executable not found at " + e.path.string(); },
                    },
                    value);
}

AgentError::AgentError(CodedError e) { links_.emplace_back(std::move(e)); }
AgentError::AgentError(PatcherError e) { links_.emplace_back(std::move(e)); }
AgentError::AgentError(runtime::IoError e) { links_.emplace_back(std::move(e)); }
AgentError::AgentError(HttpError e) { links_.emplace_back(std::move(e)); }
AgentError::AgentError(JsonError e) { links_.emplace_back(std::move(e)); }
AgentError::AgentError(GameLaunchError e) { links_.emplace_back(std::move(e)); }
AgentError::AgentError(DownloadError e) { links_.emplace_back(std::move(e)); }
AgentError::AgentError(AgentError&&) noexcept = default;
AgentError& AgentError::operator=(AgentError&&) noexcept = default;
AgentError::~AgentError() = default;

AgentError AgentError::message(std::string text) {
  AgentError e;
  e.links_.emplace_back(MessageLink{std::move(text)});
  return e;
}

AgentError AgentError::from_runtime(const runtime::Error& error) {
  AgentError e;
  const auto chain = error.chain();
  // Walks the source backwards so that its first text is appended last and becomes the outermost
  // link.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) e.links_.emplace_back(MessageLink{*it});
  return e;
}

// Consumes the error it is called on: an lvalue needs std::move, and the caller must keep the
// returned value.
AgentError AgentError::with_context(std::string context) && {
  links_.emplace_back(MessageLink{std::move(context)});
  return std::move(*this);
}

AgentError AgentError::wrapped_in(Link outer) && {
  links_.push_back(std::move(outer));
  return std::move(*this);
}

// Gives a PatcherError's own text only; its causes appear through chain().
std::string link_text(const Link& link) {
  return std::visit(runtime::Overloaded{
                        [](const MessageLink& m) { return m.text; },
                        [](const CodedError& c) { return c.message; },
                        [](const PatcherError& p) { return p.to_string(); },
                        [](const runtime::IoError& io) { return io.to_string(); },
                        [](const HttpError& h) { return h.message; },
                        [](const JsonError& j) { return j.message; },
                        [](const GameLaunchError& g) { return g.to_string(); },
                        [](const DownloadError& d) { return d.message; },
                    },
                    link);
}

std::vector<std::string> AgentError::chain() const {
  std::vector<std::string> out;
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    // One link may yield several texts: a context "a" over a PatcherError whose chain is "b", "c"
    // gives "a", "b", "c", and alternate() prints "a: b: c".
    if (const auto* p = std::get_if<PatcherError>(&*it)) {
      for (auto& text : p->chain()) out.push_back(std::move(text));
    } else {
      out.push_back(link_text(*it));
    }
  }
  return out;
}

std::string AgentError::to_string() const { return link_text(outermost()); }

std::string AgentError::alternate() const {
  std::string out;
  for (const auto& text : chain()) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

AgentError AgentError::clone() const {
  AgentError copy;
  copy.links_.reserve(links_.size());
  // Copies in storage order, so the clone keeps the same outermost link.
  for (const auto& link : links_) {
    if (const auto* p = std::get_if<PatcherError>(&link)) {
      copy.links_.emplace_back(p->clone());
    } else {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // std::visit instantiates this lambda for every alternative, so without the constexpr
            // test the copy of a PatcherError would not compile. At run time that type has already
            // taken the branch above.
            if constexpr (!std::is_same_v<V, PatcherError>) copy.links_.emplace_back(V(v));
          },
          link);
    }
  }
  return copy;
}

AgentError into_error(CodedError error) { return AgentError(std::move(error)); }

AgentError CodedError::into_error() && { return AgentError(std::move(*this)); }

}  // namespace duskline::errors
