/*
 * Decides which channel this copy belongs to. detect reads the marker beside the executable,
 * parse_marker runs the bytes through MarkerReader, and only an exact "veyra" leads to
 * Distribution::Veyra. A missing marker gives Standalone silently; the other ways to Standalone
 * log their reason first.
 */
#include "launcher/core/distribution/distribution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "launcher/core/paths/launcher_paths.hpp"
#include "platform/process_text.hpp"

namespace launcher::distribution {
namespace {

constexpr std::string_view kScope = "distribution";

// Reads the marker object: counts `channel` members at the top level and
// keeps the first one's string value. Deeper values are skipped.
class MarkerReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Every value callback ends in scalar() or clears at_channel_ itself, so the flag set by key()
  // applies to exactly one value.
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    // channel_ must be set before scalar() runs, because scalar() takes an empty channel_ to mean
    // that the value was not a string.
    if (depth_ == 1 && at_channel_) channel_ = value;
    return scalar();
  }
  bool start_object(std::size_t) override {
    // Depth 0 means this object is the document itself. For [{"channel":"veyra"}] the array comes
    // first, the object starts at depth 1, and result() reports that the value is not an object.
    if (depth_ == 0) is_object_ = true;
    if (depth_ == 1 && at_channel_) channel_not_string_ = true;
    at_channel_ = false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && at_channel_) channel_not_string_ = true;
    at_channel_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    // At depth 1 a key can only belong to the top-level object, so {"a":{"channel":"x"}} counts no
    // channel and ends as a missing member.
    at_channel_ = depth_ == 1 && name == "channel";
    if (at_channel_) ++channel_count_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 9: ..."
    if (auto close = error_.find("] "); error_.starts_with("[json.exception.") && close != std::string::npos) {
      error_.erase(0, close + 2);
    }
    // Returning false stops the parse; the stored text then takes precedence in result().
    return false;
  }

  // The order of the checks picks the message: syntax first, then shape, then the number of
  // channel members, then the type. Duplicates are refused before channel_ is looked at, so it
  // does not matter which of two values it holds. Counting them is possible because the events
  // arrive one by one; a parsed JSON object would have merged equal keys.
  std::expected<std::string, std::string> result() const {
    if (!error_.empty()) return std::unexpected(error_);
    if (!is_object_) return std::unexpected(std::string("the value is not an object"));
    if (channel_count_ == 0) return std::unexpected(std::string("missing member `channel`"));
    if (channel_count_ > 1) return std::unexpected(std::string("duplicate member `channel`"));
    if (channel_not_string_ || !channel_) return std::unexpected(std::string("member `channel` is not a string"));
    return *channel_;
  }

 private:
  bool scalar() {
    if (depth_ == 1 && at_channel_ && !channel_) channel_not_string_ = true;
    at_channel_ = false;
    return true;
  }

  // Number of objects and arrays currently open: 0 outside the document's value, 1 directly inside
  // it.
  int depth_ = 0;
  bool is_object_ = false;
  bool at_channel_ = false;
  int channel_count_ = 0;
  bool channel_not_string_ = false;
  std::optional<std::string> channel_;
  std::string error_;
};

std::string os_message(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The whole file, nullopt for a missing one, or the read error's message.
std::expected<std::optional<std::string>, std::string> read_marker_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No marker is the normal state of a standalone copy, so it is kept apart from real read
    // errors.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(os_message(errno));
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_message(err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The check covers the whole file, since a multi-byte character may be split across two
  // 4096-byte reads.
  if (!platform::is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

std::expected<std::string, std::string> parse_marker(std::string_view bytes) {
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  MarkerReader reader;
  // strict refuses text after the closing brace. The return value can be ignored because a failed
  // parse leaves its message in the reader.
  nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  return reader.result();
}

Distribution detect(const Environment& environment, const desktop_log::DesktopLog& log) {
  auto dir = paths::launcher_directory(environment);
  if (!dir) {
    log.append(kScope, "launcher folder unknown, assuming the standalone launcher: " + dir.error());
    return Distribution::Standalone;
  }
  const auto path = *dir / kMarkerFileName;
  const auto shown = paths::path_to_string(path);
  auto fallback = [&](const std::string& reason) {
    log.append(kScope, "ignoring " + shown + ", assuming the standalone launcher: " + reason);
    return Distribution::Standalone;
  };
  auto bytes = read_marker_file(path);
  if (!bytes) return fallback("it could not be read: " + bytes.error());
  // The outer value says the read worked, the inner one whether the file exists; absence returns
  // without a log line.
  if (!*bytes) return Distribution::Standalone;
  auto channel = parse_marker(**bytes);
  if (!channel) return fallback("it is not a distribution marker: " + channel.error());
  if (*channel == "veyra") {
    log.append(kScope, shown + " marks a Veyra copy: Veyra installs its updates");
    return Distribution::Veyra;
  }
  // Dumping the text as JSON quotes it and escapes control characters for the log; the replace
  // handler keeps invalid UTF-8 from throwing.
  const auto quoted = nlohmann::json(*channel).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fallback("its channel " + quoted + " is unknown");
}

}  // namespace launcher::distribution
