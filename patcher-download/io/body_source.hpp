#pragma once
// The download layers read response bodies through the HTTP library's pull
// stream.

#include "http/body_source.hpp"
#include "patcher-download/io/bytes.hpp"

namespace patcher_download {

using http_client::BodyItem;
using http_client::BodySource;

}  // namespace patcher_download
