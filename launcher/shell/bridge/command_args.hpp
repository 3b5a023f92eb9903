#pragma once
// Reading a command's JSON arguments by key, with the rejection texts the
// pages rely on: "invalid args `{key}` for command `{command}`: {reason}".
// A call that carried a raw byte body has no keys at all, so every argument,
// optional ones included, fails with the bytes-payload reason.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher::shell {

struct PathPickOptions {
  std::string kind;
  std::optional<std::string> default_path;
};

struct OpenDirectoryDialogOptions {
  std::optional<std::string> default_path;
};

enum class RendererStatus { Ready, Error };
enum class RegistryStatus { Authenticated, SignedOut };

template <class T>
using Arg = std::expected<T, std::string>;

// How a value of the wrong JSON type is named in a reason.
std::string describe_found(const nlohmann::json& value);

class CommandArgs {
 public:
  // `args` is the call's JSON value (an object; anything else holds no keys),
  // or nothing for a bytes payload.
  CommandArgs(std::string command, std::optional<nlohmann::json> args)
      : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }

  Arg<std::string> text(std::string_view key) const;
  Arg<std::optional<std::string>> optional_text(std::string_view key) const;
  Arg<std::vector<std::string>> texts(std::string_view key) const;
  Arg<PathPickOptions> path_pick_options(std::string_view key) const;
  Arg<std::optional<OpenDirectoryDialogOptions>> open_directory_options(std::string_view key) const;
  Arg<RendererStatus> renderer_status(std::string_view key) const;
  Arg<RegistryStatus> registry_status(std::string_view key) const;
  Arg<nlohmann::json> any(std::string_view key) const;

 private:
  std::string failure(std::string_view key, std::string_view reason) const;
  // The value under `key`, or the missing-key / bytes-payload failure;
  // `optional` turns an absent key into a null value.
  Arg<const nlohmann::json*> lookup(std::string_view key, bool optional) const;

  std::string command_;
  std::optional<nlohmann::json> args_;
};

}  // namespace launcher::shell
