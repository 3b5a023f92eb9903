#pragma once
// Security identifiers: the binary form and its canonical text
// ("S-1-5-21-1-2-3-1001"), a pure codec with the system's rules: an
// identifier authority of 2^32 or more is written as 0x followed by twelve
// hexadecimal digits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stepwell::windows {

struct Sid {
  std::uint8_t revision = 1;
  std::uint64_t authority = 0;  // 48 bits
  std::vector<std::uint32_t> sub_authorities;  // at most 15

  bool operator==(const Sid&) const = default;
};

// The lenient parse the system's text conversion performs (decimal or 0x
// hexadecimal parts, a case-insensitive "S-"); none where it refuses.
std::optional<Sid> parse_sid(std::string_view text);

// The canonical text. Fails for a SID that is not valid (revision other than
// 1, more than 15 sub-authorities, an authority above 48 bits).
std::expected<std::string, std::uint32_t> format_sid(const Sid& sid);

bool is_valid_sid(const Sid& sid);

// The accepted account SID texts: canonical, not a service account.
bool is_valid_account_sid(std::string_view text);

}  // namespace stepwell::windows
