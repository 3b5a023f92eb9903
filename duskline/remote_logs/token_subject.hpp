#pragma once
// The subject ("sub") of a bearer token in JSON Web Token form, read without
// any verification: it only labels uploaded batches.

#include <optional>
#include <string>
#include <string_view>

namespace duskline::remote_logs {

std::optional<std::string> extract_token_subject(std::string_view token);
// Strict base64url without padding; none on any deviation.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace duskline::remote_logs
