#pragma once
// Text as the Windows side sees it: UTF-16 code units. The helper keeps its
// texts in UTF-8; these conversions are strict where Windows would refuse an
// unpaired surrogate, and lossless where raw text must survive unchanged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stepwell::windows {

// Strict UTF-16 -> UTF-8; none for an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// Strict UTF-8 -> UTF-16; none for malformed UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Raw environment bytes -> UTF-16 without loss: well-formed UTF-8 converts,
// encoded surrogates stay unpaired surrogates and every other invalid byte
// becomes the lone surrogate U+DC00 + byte, so a strict decode later refuses it.
std::u16string raw_to_utf16(std::string_view bytes);

// UTF-8 -> UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view text);

// Length of a UTF-8 text in UTF-16 code units (the text must be valid).
std::size_t utf16_length(std::string_view text);

// Ordinal upper-case form: each code point mapped by the simple upper-case
// mapping, as ordinal case-insensitive comparisons of the system do.
std::u16string ordinal_upper(std::u16string_view text);

// Case-insensitive ordinal equality of two valid UTF-8 texts.
bool equal_ignore_case(std::string_view a, std::string_view b);

// Ordinal order of the upper-case forms (for listings); ties by bytes.
bool less_ignore_case(std::string_view a, std::string_view b);

// Full Unicode lower-case mapping (root locale) of a valid UTF-8 text.
std::string full_lower(std::string_view text);

// ASCII-only case folding (A to Z).
bool equal_ascii_ignore_case(std::string_view a, std::string_view b);

// Little-endian UTF-16 bytes of a text and back.
std::string to_utf16le(std::u16string_view text);
std::u16string from_utf16le(std::string_view bytes);  // bytes.size() must be even

}  // namespace stepwell::windows
