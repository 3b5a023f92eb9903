#pragma once

#include <string_view>

namespace orvalinde_launcher {

// The content type of an asset, chosen by its key's file extension.
std::string_view content_type_for(std::string_view key);

}  // namespace orvalinde_launcher
