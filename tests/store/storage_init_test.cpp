/*
 * Tests init_storage, which creates a backup folder's origin, compressed and staging trees and its
 * database, sets the journal mode by the volume type it is given, puts back files a killed commit
 * had renamed aside, clears staging and returns a listing of the month files. clear_staging is
 * also tested on its own. Each test works in its own BackupFolder and names the volume type
 * through on_volume.
 */
#include "store/storage_init.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "folder_fixture.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;
using testing::BackupFolder;
using testing::on_volume;
using testing::query;

TEST(InitStorage, FreshFolderGetsItsTreeAndDatabase) {
  BackupFolder base;
  // Two levels that do not exist yet, so init_storage must create the parents too.
  const auto folder = base / "new/backup";
  testing::LogCapture capture;
  ASSERT_TRUE(init_storage(folder, on_volume("ext4")));
  for (const char* dir : {"origin", "compressed", "staging"})
    EXPECT_TRUE(fs::is_directory(folder / dir)) << dir;
  const auto db = tree::database_path(folder);
  EXPECT_EQ(query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<testing::Row>{{"files"}, {"staging"}}));
  // On ext4 the info log holds exactly two lines: the skipped integrity check of a database that
  // did not exist yet, and the WAL journal mode.
  EXPECT_EQ(capture.messages(log::Level::info, log::target::server),
            (std::vector<std::string>{"数据库文件不存在，跳过完整性检查（首次启动）",
                                      "journal_mode: wal"}));
}

TEST(InitStorage, FatVolumeProbeReachesTheDatabase) {
  BackupFolder folder;
  ASSERT_TRUE(init_storage(folder.path(), on_volume("vfat")));
  // A vfat volume gets the delete journal mode in place of WAL.
  EXPECT_EQ(query(folder.db(), "PRAGMA journal_mode")[0][0], "delete");
}

TEST(InitStorage, FolderThatCannotBeCreatedStopsEverything) {
  BackupFolder base;
  testing::write_file(base / "file", "x");
  const auto folder = base / "file/backup";
  const auto result = init_storage(folder, on_volume("ext4"));
  ASSERT_FALSE(result);
  // A path that runs through a regular file cannot be made a folder; the error is ENOTDIR, and the
  // file keeps its bytes.
  EXPECT_EQ(os_error_text(result.error()), "Not a directory (os error 20)");
  EXPECT_EQ(testing::read_file(base / "file"), "x");
}

TEST(InitStorage, DatabaseThatCannotBePreparedIsLoggedAndTheStartGoesOn) {
  BackupFolder folder;
  folder.prepared_database();
  // An index holding the name of a table makes the schema step fail on a sound database.
  testing::execute(folder.db(), "DROP TABLE staging; CREATE INDEX staging ON files (id)");
  testing::LogCapture capture;
  // The schema failure is only logged as an error; init_storage still succeeds.
  EXPECT_TRUE(init_storage(folder.path(), on_volume("ext4")));
  EXPECT_EQ(capture.messages(log::Level::error, log::target::server),
            std::vector<std::string>{"数据库初始化失败: there is already an index named staging"});
}

// A process killed while a resend replaced a file on a volume without hard links leaves the old
// file under its second name in the month folder; the start puts it back before anything counts
// or rebuilds, and drops a second name whose file is in place.
TEST(InitStorage, PutsBackFilesThatAKilledCommitHadRenamedAside) {
  BackupFolder folder;
  const auto month = folder / "origin/2024-05";
  const auto thumbs = folder / "compressed/2024-05";
  fs::create_directories(month);
  fs::create_directories(thumbs);
  testing::write_file(month / ".replaced_IMG_1.HEIC", "old image");
  testing::write_file(thumbs / ".replaced_IMG_1.JPG", "old thumbnail");
  // The image has only its aside copy, so it is renamed back; the thumbnail is also in place, so
  // its aside copy is dropped and the new bytes stay.
  testing::write_file(thumbs / "IMG_1.JPG", "new thumbnail");
  testing::LogCapture capture;

  const auto listed = init_storage(folder.path(), on_volume("vfat"));
  ASSERT_TRUE(listed);

  EXPECT_EQ(testing::read_file(month / "IMG_1.HEIC"), "old image");
  EXPECT_FALSE(fs::exists(month / ".replaced_IMG_1.HEIC"));
  EXPECT_EQ(testing::read_file(thumbs / "IMG_1.JPG"), "new thumbnail");
  EXPECT_FALSE(fs::exists(thumbs / ".replaced_IMG_1.JPG"));
  const auto warnings = capture.messages(log::Level::warn, log::target::server);
  // The restored image is warned about exactly once.
  EXPECT_EQ(std::ranges::count(warnings, "已恢复提交中断时移开的文件: path=\"" +
                                             (month / "IMG_1.HEIC").string() + "\""),
            1);
  // The listing that the start hands on was made once the files were back under their names.
  auto names = [](const std::vector<MonthFile>& files) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : files) out.emplace_back(f.month, f.name);
    return out;
  };
  using Names = std::vector<std::pair<std::string, std::string>>;
  // Only the restored names are listed and no aside name, so the listing was taken after the
  // put-back.
  EXPECT_EQ(names(listed->origin), (Names{{"2024-05", "IMG_1.HEIC"}}));
  EXPECT_EQ(names(listed->compressed), (Names{{"2024-05", "IMG_1.JPG"}}));
}

TEST(ClearStaging, RemovesRowsAndFilesButNotSubFolders) {
  BackupFolder folder;
  folder.prepared_database();
  // One row with a staged name and one with NULL.
  testing::execute(folder.db(),
                   "INSERT INTO staging (id, image_name) VALUES ('a', 'img_a.jpg'), ('b', NULL)");
  folder.file("staging/img_a.jpg");
  folder.file("staging/cmp_a.jpg");
  folder.file("staging/anything else");
  folder.file("staging/sub/inner.jpg");
  // Top-level files of any name go; subfolders, empty or not, stay with their contents.
  fs::create_directories(folder / "staging/empty-sub");
  testing::LogCapture capture;

  clear_staging(folder.path());

  EXPECT_TRUE(query(folder.db(), "SELECT * FROM staging").empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder / "staging"))
    left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"empty-sub", "sub"}));
  EXPECT_TRUE(fs::exists(folder / "staging/sub/inner.jpg"));
  // A clean clear logs nothing.
  EXPECT_TRUE(capture.records().empty());
}

TEST(ClearStaging, WithoutTablesStillEmptiesTheFolder) {
  BackupFolder folder;
  folder.file("staging/vid_x.mov");
  // With no staging table to clear, the files are still removed.
  clear_staging(folder.path());
  EXPECT_FALSE(fs::exists(folder / "staging/vid_x.mov"));
  clear_staging(folder / "missing");  // nothing to list, nothing reported
}

TEST(InitStorage, StartClearsStagingOfEarlierSets) {
  BackupFolder folder;
  folder.prepared_database();
  testing::execute(folder.db(), "INSERT INTO staging (id) VALUES ('half')");
  folder.file("staging/img_half.jpg");
  // A start clears a staging row and file left by an earlier run.
  ASSERT_TRUE(init_storage(folder.path(), on_volume("ext4")));
  EXPECT_TRUE(query(folder.db(), "SELECT * FROM staging").empty());
  EXPECT_FALSE(fs::exists(folder / "staging/img_half.jpg"));
}

}  // namespace
}  // namespace fennimo::store
