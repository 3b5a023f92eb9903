/*
 * Turns environment text into typed download settings and computes retry delays. Loading wraps the
 * injected lookup in a reader that fetches each variable, trims it, hands it to a parser and logs
 * what does not parse; the loader then replaces missing or zero values with a default or with
 * "off". The parsers keep no state and report failure as an empty optional, so logging stays in
 * the reader. The backoff calculation is independent of the environment and uses only its
 * arguments.
 */
#include "patcher/patch/download/download_settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "runtime/log.hpp"
#include "runtime/backoff.hpp"

namespace patcher::patch {
namespace {

constexpr std::string_view kTarget = "patcher::patch::download_settings";

// Decodes one UTF-8 code point at `pos`; nothing for a malformed sequence.
std::optional<char32_t> decode(std::string_view text, std::size_t pos, std::size_t& length) {
  // The cast to unsigned char matters: where char is signed, bytes from 0x80 up would be negative
  // and break the comparison with 0x80 below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) { length = 1; return lead; }
  // The lead byte gives the sequence length and its first payload bits; min is the smallest code
  // point that needs that length. For E2 82 AC the length is 3, cp starts at 2, becomes 0x82 and
  // ends as 0x20AC.
  if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. C0 80, for instance,
  // decodes to 0, below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

bool is_white_space(char32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_word(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return equals_ignoring_case(value, w); });
}

std::optional<std::uint64_t> parse_digits(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') d = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. In
    // base 10, 1844674407370955161 may still take a final 5, which gives the 64-bit maximum, but a
    // final 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

void warn_unparsable(std::string_view name, std::string_view value, std::string_view fallback) {
  runtime::log::warn(kTarget, "Ignoring unparsable patcher setting",
                     {runtime::log::field("variable", name), runtime::log::field("value", value),
                      runtime::log::field("fallback", fallback)});
}

// Reads one variable: nothing when unset, else its raw text.
class Reader {
 public:
  explicit Reader(const EnvironmentLookup& environment) : environment_(environment) {}

  // Unset, empty and recognised "off" words give false silently; other text gives false with a
  // warning, and so does malformed UTF-8.
  bool flag(std::string_view name) {
    const auto raw = environment_(name);
    if (!raw) return false;
    const auto trimmed = trim_setting(*raw);
    if (trimmed && parse_flag(*trimmed)) return true;
    // Any other value is off; only say so when it does not look like "off".
    if (!trimmed || !(trimmed->empty() || is_word(*trimmed, {"0", "off", "no", "false"}))) {
      warn_unparsable(name, *raw, "off");
    }
    return false;
  }

  // Nothing when unset or unparsable (the latter logged).
  std::optional<std::uint64_t> millis(std::string_view name, std::string_view fallback) {
    return parsed(name, fallback, [](std::string_view v) { return parse_millis(v); });
  }

  std::optional<std::uint64_t> chunk_id(std::string_view name) {
    return parsed(name, "no chunk traced", [](std::string_view v) { return parse_chunk_id(v); });
  }

 private:
  // Shared path of the numeric settings. Unlike in flag, a variable that is set but empty counts
  // as unparsable and is logged, because parse_digits refuses empty text. The log shows the raw
  // text, not the trimmed one.
  template <class Parse>
  std::optional<std::uint64_t> parsed(std::string_view name, std::string_view fallback, Parse parse) {
    const auto raw = environment_(name);
    if (!raw) return std::nullopt;
    const auto trimmed = trim_setting(*raw);
    std::optional<std::uint64_t> value;
    if (trimmed) value = parse(*trimmed);
    if (!value) warn_unparsable(name, *raw, fallback);
    return value;
  }

  // Held by reference, so the lookup must outlive the reader.
  const EnvironmentLookup& environment_;
};

// Makes an explicit 0 look like an unset variable, without a warning since 0 does parse. The
// caller then applies its default or leaves the feature off.
std::optional<std::uint64_t> non_zero(std::optional<std::uint64_t> value) {
  return value && *value != 0 ? value : std::nullopt;
}

}  // namespace

std::optional<std::string_view> trim_setting(std::string_view value) {
  // These start values mark "nothing found": if no visible character moves them, begin stays at or
  // above end and the result is empty. For " on " they become 1 and 3, which selects "on". The
  // whole text is decoded, so a malformed byte in the middle also yields nothing. The result is a
  // view into the argument and must not outlive its storage.
  std::size_t begin = value.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    std::size_t length = 0;
    const auto cp = decode(value, pos, length);
    if (!cp) return std::nullopt;
    if (!is_white_space(*cp)) {
      begin = std::min(begin, pos);
      end = pos + length;
    }
    pos += length;
  }
  if (begin >= end) return value.substr(0, 0);
  return value.substr(begin, end - begin);
}

bool parse_flag(std::string_view value) { return is_word(value, {"1", "on", "yes", "true"}); }

std::optional<std::uint64_t> parse_millis(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  return parse_digits(value, 10);
}

// The sign is removed before the prefix, so "+0x1F" is accepted and gives 31, while "0x" alone
// leaves no digits and fails.
std::optional<std::uint64_t> parse_chunk_id(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  bool hex = false;
  if (value.starts_with("0x") || value.starts_with("0X")) {
    value.remove_prefix(2);
    hex = true;
  }
  std::string digits;
  for (char c : value) {
    if (c != '_') digits.push_back(c);
  }
  // Without a prefix, one letter a-f switches the whole text to hexadecimal: "12ab" is 0x12AB, but
  // "0010" is ten. An id copied from a hexadecimal log therefore needs "0x" when it happens to
  // contain no letter.
  hex = hex || std::any_of(digits.begin(), digits.end(), [](char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'; });
  return parse_digits(digits, hex ? 16 : 10);
}

DownloadSettings load_download_settings(const EnvironmentLookup& environment) {
  Reader read(environment);
  DownloadSettings settings;
  settings.trace_chunk_id = read.chunk_id("patcher_TRACE_CHUNK_ID");
  settings.queue_diag = read.flag("patcher_QUEUE_DIAG");
  settings.queue_diag_interval_ms =
      non_zero(read.millis("patcher_QUEUE_DIAG_INTERVAL_MS", "5000 ms")).value_or(DownloadSettings::kDefaultQueueDiagIntervalMs);
  settings.queue_validate_downloads = read.flag("patcher_QUEUE_VALIDATE_DOWNLOADS");
  settings.chunk_wait_summary_ms = non_zero(read.millis("patcher_CHUNK_WAIT_SUMMARY_MS", "patcher_CHUNK_WAIT_SUMMARY"));
  // The flag is looked up only when the millisecond variable gave no usable interval. An interval
  // of 0 therefore does not switch the summary off if the flag is on; it gives 5000 ms.
  if (!settings.chunk_wait_summary_ms && read.flag("patcher_CHUNK_WAIT_SUMMARY")) {
    settings.chunk_wait_summary_ms = DownloadSettings::kDefaultChunkWaitSummaryMs;
  }
  settings.chunk_wait_diag_ms = non_zero(read.millis("patcher_CHUNK_WAIT_DIAG_MS", "off"));
  settings.completion_send_warn_ms = non_zero(read.millis("patcher_COMPLETION_SEND_WARN_MS", "no warning"));
  return settings;
}

std::chrono::nanoseconds retry_backoff_delay(std::uint32_t attempt, const RetryBackoffSettings& settings) {
  const auto usable = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!usable(settings.initial_backoff_secs) || !usable(settings.max_backoff_secs)) return std::chrono::nanoseconds(0);
  // Attempts 0 and 1 both use exponent 0; the test for 0 keeps the unsigned subtraction from
  // wrapping to a huge exponent.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 30);
  const double secs =
      std::max(0.0, runtime::capped_backoff(settings.initial_backoff_secs, settings.max_backoff_secs, exponent));
  const double nanos = std::round(secs * 1e9);
  constexpr auto kMaxNanos = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // Converting an out-of-range double to an integer is undefined, so the limit is tested first. A
  // product that overflowed to infinity is clamped here too.
  if (!(nanos < static_cast<double>(kMaxNanos))) return std::chrono::nanoseconds(kMaxNanos);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

}  // namespace patcher::patch
