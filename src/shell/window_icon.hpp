#pragma once

// The window's icon, made from the PNG bytes the program carries.

#include <cstdint>
#include <span>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/error.hpp"
#include "shell/glib_ptr.hpp"

namespace fennimo::shell {

// The size at which a window shows its icon, in the title bar and the task bar.
inline constexpr int window_icon_size = 32;

// The PNG decoded, scaled to `window_icon_size` squared when it is of another size, with an
// alpha channel. The error is the decoder's own text.
Result<GlibPtr<GdkPixbuf>> window_icon_from_png(std::span<const std::uint8_t> png);

}  // namespace fennimo::shell
