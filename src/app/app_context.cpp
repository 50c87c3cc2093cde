#include "app/app_context.hpp"

#include <charconv>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/permissions.hpp"
#include "shell/glib_ptr.hpp"

namespace fennimo::app {
namespace {

constexpr int icon_size = 32;

Result<shell::RgbaImage> decode_icon(std::span<const unsigned char> png) {
  const shell::GlibPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* raw_error = nullptr;
  const bool loaded = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw_error) &&
                      gdk_pixbuf_loader_close(loader.get(), &raw_error);
  const shell::GlibPtr<GError> error(raw_error);
  if (!loaded) return fail(error ? error->message : "cannot decode the window icon");
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  const shell::GlibPtr<GdkPixbuf> sized(
      gdk_pixbuf_get_width(decoded) == icon_size && gdk_pixbuf_get_height(decoded) == icon_size
          ? GDK_PIXBUF(g_object_ref(decoded))
          : gdk_pixbuf_scale_simple(decoded, icon_size, icon_size, GDK_INTERP_HYPER));
  const shell::GlibPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(sized.get(), FALSE, 0, 0, 0));

  shell::RgbaImage image{icon_size, icon_size, {}};
  image.pixels.resize(std::size_t(icon_size) * icon_size * 4);
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  for (int row = 0; row < icon_size; ++row)
    std::memcpy(image.pixels.data() + std::size_t(row) * icon_size * 4,
                pixels + std::size_t(row) * stride, std::size_t(icon_size) * 4);
  return image;
}

}  // namespace

Result<shell::Version> parse_version(std::string_view text) {
  shell::Version version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return fail("invalid version: " + std::string(text));
      ++p;
    }
    const auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc{} || next == p) return fail("invalid version: " + std::string(text));
    p = next;
  }
  if (p != end) return fail("invalid version: " + std::string(text));
  return version;
}

Result<shell::ProgramDescription> build_app_context(const EmbeddedFiles& files) {
  auto version = parse_version(app_version);
  if (!version) return std::unexpected(version.error());
  auto icon = decode_icon(files.window_icon_png);
  if (!icon) return std::unexpected(icon.error());

  shell::ProgramDescription context;
  context.product_name = product_name;
  context.identifier = app_identifier;
  context.package = {std::string(product_name), *version, "you", "Fennimo (GTK+WebKit 桌面版)",
                     "fennimo-desktop"};
  context.windows.push_back({std::string(main_window_label), "index.html",
                             std::string(product_name), 1200, 820, 800, 600, true});
#ifdef FENNIMO_DEV_BUILD
  context.dev_url = dev_server_url;
#endif
  context.assets = files.assets;
  context.window_icon = std::move(*icon);
  context.permissions = build_permission_table();
  return context;
}

}  // namespace fennimo::app
