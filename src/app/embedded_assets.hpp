#pragma once

// The files compiled into the program at build time: the page's built output as a Brotli asset
// table and the default window icon as PNG bytes. Generated from frontend/dist and icons/.

#include <span>

#include "shell/assets.hpp"

namespace fennimo::app {

struct EmbeddedFiles {
  shell::AssetTable assets;
  std::span<const unsigned char> window_icon_png;
};

EmbeddedFiles embedded_files();

}  // namespace fennimo::app
