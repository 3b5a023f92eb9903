#pragma once
// Slugs become names below the data root: the product's metadata folder, its
// background record, its cached manifests, its runtime-dependency workspace.
// They come from the registry or from a marker file in a folder the player
// chose, so a slug is used only when it is one plain name; anything that
// could climb out of, or reach past, the folder it is joined to ("..", a
// separator, a drive colon) is refused before a path is built.

#include <string_view>

#include "duskline/errors/agent_error.hpp"

namespace duskline::config {

enum class SlugUse : std::uint8_t {
  ProductFolder,  // a folder named after the product
  ModuleFile,     // a file named after a module
};

// Empty, ".", "..", "/" or "\", ":" and control characters make a slug
// unusable.
bool is_plain_name(std::string_view slug);

// Nothing when the slug is a plain name, else the CodedError invalid_request
// "product slug '{slug}' is not a usable folder name" (ProductFolder) or
// "module slug '{slug}' is not a usable file name" (ModuleFile).
errors::AgentResult<void> check_slug(SlugUse use, std::string_view slug);

}  // namespace duskline::config
