#pragma once
// Header values go on the wire as given, so none may carry control characters
// (a CR or LF would start another header).

#include <algorithm>
#include <string_view>

namespace http_client {

inline bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

}  // namespace http_client
