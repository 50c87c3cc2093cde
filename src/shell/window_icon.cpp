/*
 * Decodes a program's PNG bytes into a pixbuf for a window icon, squared to the icon size and
 * given an alpha channel.
 */
#include "shell/window_icon.hpp"

namespace fennimo::shell {

Result<GlibPtr<GdkPixbuf>> window_icon_from_png(std::span<const std::uint8_t> png) {
  const GlibPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* raw_error = nullptr;
  // Close runs only when every byte was written, and either step's error lands in raw_error.
  const bool loaded = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw_error) &&
                      gdk_pixbuf_loader_close(loader.get(), &raw_error);
  const GlibPtr<GError> error(raw_error);
  if (!loaded) return fail(error ? error->message : "cannot decode the window icon");
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The loader keeps its own reference to its pixbuf, so an exact 32 by 32 result takes one more;
  // a 64 by 48 image is scaled to 32 by 32, its aspect ratio not kept.
  const GlibPtr<GdkPixbuf> sized(
      gdk_pixbuf_get_width(decoded) == window_icon_size &&
              gdk_pixbuf_get_height(decoded) == window_icon_size
          ? GDK_PIXBUF(g_object_ref(decoded))
          : gdk_pixbuf_scale_simple(decoded, window_icon_size, window_icon_size, GDK_INTERP_HYPER));
  return GlibPtr<GdkPixbuf>(gdk_pixbuf_add_alpha(sized.get(), FALSE, 0, 0, 0));
}

}  // namespace fennimo::shell
