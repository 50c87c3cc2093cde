/*
 * Tests window_icon_from_png, which decodes PNG bytes into a 32 by 32 pixbuf with alpha, or
 * returns an error with a message for bytes that are not a PNG.
 */
#include "shell/window_icon.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace fennimo::shell {
namespace {

// A PNG of `size` squared, red with full alpha.
std::vector<std::uint8_t> red_png(int size) {
  const GlibPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  // The fill value is in RGBA order, so this is opaque red.
  gdk_pixbuf_fill(pixbuf.get(), 0xff0000ff);
  gchar* buffer = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "png", nullptr, nullptr));
  // Frees the encoded buffer once its bytes have been copied into the returned vector.
  const GlibPtr<char> owned(buffer);
  return {buffer, buffer + length};
}

TEST(WindowIcon, IsThePngAt32PixelsWithAlpha) {
  // A 32-pixel PNG keeps its size and a 1024-pixel one is scaled down; both must end at 32 by 32,
  // still red and opaque.
  for (const int size : {32, 1024}) {
    const auto icon = window_icon_from_png(red_png(size));
    ASSERT_TRUE(icon) << icon.error().message;
    GdkPixbuf* pixbuf = icon->get();
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32) << size;
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32) << size;
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    EXPECT_EQ(pixels[0], 0xff);
    EXPECT_EQ(pixels[1], 0x00);
    EXPECT_EQ(pixels[3], 0xff);
  }
}

TEST(WindowIcon, BytesThatAreNoPngAreRefused) {
  const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  const auto icon = window_icon_from_png(junk);
  ASSERT_FALSE(icon);
  EXPECT_FALSE(icon.error().message.empty());
}

}  // namespace
}  // namespace fennimo::shell
