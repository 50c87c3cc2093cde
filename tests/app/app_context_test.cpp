#include "app/app_context.hpp"

#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace fennimo::app {
namespace {

// A PNG of `size` squared, red with full alpha.
std::string red_png(int size) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, 0xff0000ff);
  gchar* buffer = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr));
  std::string bytes(buffer, length);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

EmbeddedFiles files_with_icon(const std::string& png) {
  return {shell::AssetTable{{}, "'sha256-x'"},
          {reinterpret_cast<const unsigned char*>(png.data()), png.size()}};
}

TEST(AppContext, CarriesIdentityWindowAndPermissions) {
  const std::string png = red_png(32);
  auto context = build_app_context(files_with_icon(png));
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->product_name, "Fennimo");
  EXPECT_EQ(context->identifier, "com.fennimo.desktop");
  EXPECT_EQ(context->package.name, "Fennimo");
  EXPECT_EQ(context->package.version.major, 0u);
  EXPECT_EQ(context->package.version.minor, 4u);
  EXPECT_EQ(context->package.version.patch, 5u);
  EXPECT_EQ(context->package.package_name, "fennimo-desktop");
  EXPECT_EQ(context->package.description.size(), 30u);
  EXPECT_TRUE(context->package.description.starts_with("Fennimo ("));
  EXPECT_TRUE(context->package.description.ends_with("版)"));
  EXPECT_EQ(context->assets.csp_script_hash, "'sha256-x'");
  EXPECT_EQ(context->permissions.allowed.size(), 98u);

  ASSERT_EQ(context->windows.size(), 1u);
  const auto& window = context->windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "Fennimo");
  EXPECT_EQ(std::tie(window.width, window.height, window.min_width, window.min_height),
            std::make_tuple(1200, 820, 800, 600));
  EXPECT_TRUE(window.centred);
  EXPECT_TRUE(context->dev_url.empty());
}

TEST(AppContext, WindowIconIsRawRgbaAt32Pixels) {
  for (const int size : {32, 1024}) {
    const std::string png = red_png(size);
    auto context = build_app_context(files_with_icon(png));
    ASSERT_TRUE(context);
    const auto& icon = context->window_icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    ASSERT_EQ(icon.pixels.size(), 4096u);
    EXPECT_EQ(icon.pixels[0], 0xff);
    EXPECT_EQ(icon.pixels[1], 0x00);
    EXPECT_EQ(icon.pixels[3], 0xff);
  }
}

TEST(AppContext, UnreadableIconFailsTheContext) {
  const std::string junk = "not a png";
  EXPECT_FALSE(build_app_context(files_with_icon(junk)));
}

TEST(AppContext, ParsesOnlyPlainVersions) {
  EXPECT_TRUE(parse_version("0.4.5"));
  for (const char* bad : {"", "0.4", "0.4.5.1", "a.b.c", "0..5", "0.4.5-"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace fennimo::app
