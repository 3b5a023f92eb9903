#pragma once
// What the build generated from the interface's build folder and the
// application icon (asset_table_gen); defined in the generated source.

#include <cstdint>
#include <span>

#include "launcher/context/embedded_asset_table.hpp"

namespace orvalinde_launcher {

AssetTableData embedded_asset_data();

// The application icon decoded at build time: 256 x 256 pixels, 8-bit RGBA.
std::span<const std::uint8_t> embedded_icon_rgba();

}  // namespace orvalinde_launcher
