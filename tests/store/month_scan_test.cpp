/*
 * Unit tests for the store's folder-scan helpers: junk-name filtering, lossy UTF-8 conversion of
 * names, splitting a name at its last dot, and the walk that passes each file in a month folder to
 * a callback along with that folder's name. The walk test builds a real tree, symlinks included,
 * with the shared BackupFolder fixture.
 */
#include "store/month_scan.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "folder_fixture.hpp"

namespace fennimo::store {
namespace {

TEST(IsJunkFile, ResourceForksAndFileManagerDroppings) {
  // Matching is on the whole name. Any name starting with "._", even the bare prefix alone, is
  // junk, and the two file manager names match in any ASCII case.
  for (const char* junk : {"._", "._IMG_1.HEIC", "desktop.ini", "DESKTOP.INI", "Desktop.Ini",
                           "thumbs.db", "Thumbs.db", "THUMBS.DB"})
    EXPECT_TRUE(is_junk_file(junk)) << junk;
  // Near misses are kept: a suffix, a trailing space or an extra leading letter turns a junk name
  // into a kept one.
  for (const char* kept :
       {"", ".", "_.jpg", "a._b", "desktop.ini.jpg", "thumbs.db ", "xthumbs.db", "IMG_1.HEIC",
        // Only ASCII letters fold: a Turkish dotted capital I is another name.
        "DESKTOP.\xC4\xB0NI"})
    EXPECT_FALSE(is_junk_file(kept)) << kept;
}

TEST(NameText, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(lossy_utf8("IMG_1.HEIC"), "IMG_1.HEIC");
  EXPECT_EQ(lossy_utf8("\xE7\x85\xA7\xE7\x89\x87.jpg"), "\xE7\x85\xA7\xE7\x89\x87.jpg");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut three-byte sequence is one replacement; a stray continuation byte is one each.
  EXPECT_EQ(lossy_utf8("\xE7\x85.jpg"), "\xEF\xBF\xBD.jpg");
  // Each lone continuation byte becomes its own replacement, so two bytes give two.
  EXPECT_EQ(lossy_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Surrogates and overlong forms are not UTF-8.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The overlong pair is not read as one character; each byte is replaced on its own.
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SplitName, AtTheLastDot) {
  auto p = split_name("a.b.JPG");
  EXPECT_TRUE(p.has_dot);
  EXPECT_EQ(p.stem, "a.b");
  EXPECT_EQ(p.extension, "JPG");
  // A leading dot still counts as the split point: the stem is empty and everything after it is
  // the extension.
  p = split_name(".jpg");
  EXPECT_TRUE(p.has_dot);
  EXPECT_EQ(p.stem, "");
  EXPECT_FALSE(split_name("README").has_dot);
}

TEST(ForEachMonthFile, VisitsRegularFilesOneLevelDown) {
  testing::BackupFolder folder;
  folder.file("origin/2024-05/a.jpg");
  folder.file("origin/any-name/b.mov");
  folder.file("origin/loose.jpg");
  folder.file("origin/2024-05/deeper/c.jpg");
  folder.file("origin/2024-05/._a.jpg");
  folder.file("elsewhere/d.jpg");
  // The directory symlink is walked as a month folder and the file symlink is visited as a file,
  // but the link to a missing target is dropped.
  std::filesystem::create_directory_symlink(folder / "elsewhere", folder / "origin/linked");
  std::filesystem::create_symlink(folder / "origin/loose.jpg", folder / "origin/2024-05/e.jpg");
  std::filesystem::create_symlink(folder / "missing", folder / "origin/2024-05/dangling.jpg");
  std::set<std::pair<std::string, std::string>> seen;
  for_each_month_file(folder / "origin",
                      [&](const std::string& m, const std::string& n) { seen.emplace(m, n); });
  // Left out are the loose file at the top, the file two levels down and the "._" fork. Folder
  // names need no date form.
  EXPECT_EQ(
      seen,
      (std::set<std::pair<std::string, std::string>>{
          {"2024-05", "a.jpg"}, {"2024-05", "e.jpg"}, {"any-name", "b.mov"}, {"linked", "d.jpg"}}));
  int calls = 0;
  // A root that does not exist gives no calls rather than an error.
  for_each_month_file(folder / "nothing", [&](const std::string&, const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace fennimo::store
