#pragma once
// The typed links an AgentError can hold besides CodedError, PatcherError and
// runtime::IoError: each is a failure of one outside facility that the error
// classification recognises by its type wherever it sits in a chain.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace duskline::errors {

// A failure of an HTTP call of the agent (the registry client and the other
// senders). The display text is `message`; the category and flags let the
// caller's reporting tell a time limit or a refused connection apart.
enum class HttpErrorCategory : std::uint8_t { Builder, Request, Redirect, Status, Body, Decode };

struct HttpError {
  HttpErrorCategory category = HttpErrorCategory::Request;
  std::string message;
  std::optional<std::uint16_t> status;  // Status only
  std::string url;                      // may be empty
  bool timeout = false;
  bool connect = false;
  bool from_layer = false;  // raised by a request layer, not by the transport

  const std::string& to_string() const { return message; }
};

// A JSON reading or writing failure; the display text names the place
// (" at line L column C") where the reader knows it.
struct JsonError {
  std::string message;

  const std::string& to_string() const { return message; }
};

// A failure of the range download engine in a download the agent drives
// itself (the runtime-dependency installers); a download failure like the
// patcher's own.
struct DownloadError {
  std::string message;

  const std::string& to_string() const { return message; }
};

// The game launcher's failure about the game executable.
struct GameLaunchError {
  struct InvalidExecutablePath { std::filesystem::path path; };
  struct MissingExecutable { std::filesystem::path path; };
  std::variant<InvalidExecutablePath, MissingExecutable> value;

  // "game executable not found at <path>" / "game executable path is not a file: <path>".
  std::string to_string() const;
};

}  // namespace duskline::errors
