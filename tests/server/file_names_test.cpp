/*
 * Checks the upload name rules: is_allowed_media_extension decides from a raw name whether its
 * extension is on the media whitelist, and sanitize_filename turns a raw name into the stored one.
 * One table drives both, so each row fixes both answers for the same input. The last test pins
 * which single characters sanitize_char keeps.
 */
#include "server/file_names.hpp"

#include <gtest/gtest.h>

namespace fennimo::server {
namespace {

// One row: the raw name sent, whether its extension passes the whitelist, and the name
// sanitize_filename must return.
struct NameCase {
  std::string raw;
  bool allowed;
  std::string stored;
};

TEST(FileNames, WhitelistAndSanitisingTable) {
  const std::string kelvin = "\xE2\x84\xAA";  // U+212A KELVIN SIGN
  // The rows show the stored name is the last component after '/' or '\\' with leading dots
  // removed, each character outside the kept set becoming one '_', and "unnamed" standing in when
  // nothing remains; a whitelisted extension passes in any letter case.
  const NameCase cases[] = {
      {"IMG_0001.HEIC", true, "IMG_0001.HEIC"},
      {"\xE7\x85\xA7\xE7\x89\x87 1.JPG", true, "___1.JPG"},  // 照片 1.JPG
      {"DCIM/100APPLE/IMG_0002.MOV", true, "IMG_0002.MOV"},
      {"C:\\Users\\a\\clip.mp4", true, "clip.mp4"},
      {"..\\..\\evil.jpg", true, "evil.jpg"},
      {".hidden.png", true, "hidden.png"},
      {".jpg", true, "jpg"},
      {"a..b.mp4", true, "a..b.mp4"},
      {"a b.png", true, "a_b.png"},
      {"\xF0\x9F\x98\x80.png", true, "_.png"},  // 😀.png
      {"x.jPeG", true, "x.jPeG"},
      {"x.3GP", true, "x.3GP"},
      {"x.heif", true, "x.heif"},
      {"file.M" + kelvin + "V", true, "file.M_V"},
      {"archive.tar.gz", false, "archive.tar.gz"},
      {"photo.jpg.exe", false, "photo.jpg.exe"},
      {"a.jpg ", false, "a.jpg_"},
      {"noext", false, "noext"},
      {"dir.jpg/readme", false, "readme"},
      {"photo.jpg/", false, "unnamed"},
      {"....", false, "unnamed"},
      {"..", false, "unnamed"},
      {"", false, "unnamed"},
      // Beyond the table: every whitelist entry, ill-formed UTF-8, control characters.
      {"a.png", true, "a.png"},
      {"a.gif", true, "a.gif"},
      {"a.bmp", true, "a.bmp"},
      {"a.tif", true, "a.tif"},
      {"a.m4v", true, "a.m4v"},
      {"a.avi", true, "a.avi"},
      {"a.mkv", true, "a.mkv"},
      {"a.jpeg", true, "a.jpeg"},
      {"a.webp", true, "a.webp"},
      {"a.tiff", true, "a.tiff"},
      {"a.hevc", true, "a.hevc"},
      {"a.heic", true, "a.heic"},
      {"a.", false, "a."},
      {"a.jp", false, "a.jp"},
      {"\xFF\xFE.jpg", true, "__.jpg"},
      {"\xE7\x85.jpg", true, "_.jpg"},  // a truncated three-byte sequence is one character
      {"tab\there.mov", true, "tab_here.mov"},
      {"\xC4\xB0.png", true, "_.png"},   // U+0130 lower-cases to two characters
      {"x.PN\xC3\x89", false, "x.PN_"},  // PNÉ
      {"x." + std::string(100, 'P'), false, "x." + std::string(100, 'P')},
  };
  // Both functions run on every row, so a change to one rule shows up in both columns.
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_media_extension(c.raw), c.allowed) << c.raw;
    EXPECT_EQ(sanitize_filename(c.raw), c.stored) << c.raw;
  }
}

TEST(FileNames, SanitizeCharKeepsOnlyAsciiLettersDigitsAndThreeMarks) {
  std::string kept;
  // Walks all 128 ASCII code points in order and keeps those not mapped to '_'; '_' itself maps to
  // '_' and is kept by the second test.
  for (char32_t c = 0; c < 0x80; ++c)
    if (sanitize_char(c) != '_' || c == U'_') kept.push_back(static_cast<char>(c));
  EXPECT_EQ(kept, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
  // Non-ASCII letters and digits, full-width forms and emoji all map to '_'.
  for (char32_t c : {U'\u00E9', U'\u0660', U'\uFF21', U'\u212A', U'\U0001F600'})
    EXPECT_EQ(sanitize_char(c), '_');
}

}  // namespace
}  // namespace fennimo::server
