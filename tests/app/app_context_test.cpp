/*
 * Checks that build_app_context returns the product identity, the package version, a single
 * centred main window, the permission list and the embedded icon bytes. It also checks that
 * parse_version accepts only three dot-separated numeric parts.
 */
#include "app/app_context.hpp"

#include <string>

#include <gtest/gtest.h>

namespace fennimo::app {
namespace {

// The icon is the shell's to decode; the context carries its bytes as they are.
EmbeddedFiles files_with_icon(const std::string& png) {
  // The asset table has no entries and only a script hash, which the first test reads back as
  // csp_script_hash; the icon is passed as png's data pointer and size.
  return {shell::AssetTable{{}, "'sha256-x'"},
          {reinterpret_cast<const unsigned char*>(png.data()), png.size()}};
}

TEST(AppContext, CarriesIdentityWindowAndPermissions) {
  const std::string png = "\x89PNG icon bytes";
  auto context = build_app_context(files_with_icon(png));
  // On failure the error's message is printed and the test stops before the context is
  // dereferenced.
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
  // The icon must come back byte for byte as it went in, leading non-ASCII byte included.
  EXPECT_EQ(std::string(context->window_icon_png.begin(), context->window_icon_png.end()), png);
}

TEST(AppContext, ParsesOnlyPlainVersions) {
  EXPECT_TRUE(parse_version("0.4.5"));
  // The rejected texts are, in order: empty, two parts, four parts, non-digits, an empty middle
  // part and a trailing dash.
  for (const char* bad : {"", "0.4", "0.4.5.1", "a.b.c", "0..5", "0.4.5-"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace fennimo::app
