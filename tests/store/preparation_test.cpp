/*
 * Tests of prepare_for_service, the start-up sequence a backup folder goes through before it is
 * served: database setup, import of a legacy JSON list, a check of records against the files on
 * disk, and recovery from a broken or locked database. Each test builds a folder with BackupFolder
 * and runs preparation with on_volume naming the file system type. It then checks rows through
 * query and files_rows, and the log through LogCapture. Several tests start twice to show that a
 * second start keeps what the first one, or an upload in between, left behind.
 */
#include "store/preparation.hpp"

#include <gtest/gtest.h>

#include "database_lock.hpp"
#include "folder_fixture.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;
using testing::BackupFolder;
using testing::on_volume;
using testing::query;
using testing::Row;

TEST(PrepareForService, RunsPreparationImportAndCheckInOrder) {
  BackupFolder folder;
  // Of the three JSON records only "kept" has its original and compressed files on disk. "gone"
  // names files that are absent and "bare" has no paths, so the consistency check drops both.
  folder.file("data.json", R"([
    {"Id": "kept", "originType": "1", "imagePath": "k.jpg", "compressed": "k.jpg"},
    {"Id": "gone", "originType": "1", "imagePath": "g.jpg", "compressed": "g.jpg"},
    {"Id": "bare"}])");
  folder.file("origin/k.jpg");
  folder.file("compressed/k.jpg");
  // A file left in staging must be gone after preparation.
  folder.file("staging/img_old.jpg");
  testing::LogCapture capture;

  ASSERT_TRUE(prepare_for_service(folder.path(), on_volume("vfat")));

  // A volume given as vfat makes the database use the delete journal mode.
  EXPECT_EQ(query(folder.db(), "PRAGMA journal_mode")[0][0], "delete");
  EXPECT_EQ(folder.files_rows(), (std::vector<Row>{{"kept"}}));
  EXPECT_FALSE(fs::exists(folder / "staging/img_old.jpg"));
  std::vector<std::string> targets;
  // Consecutive records of one target collapse into one entry, so the comparison checks the order
  // in which the three stages logged, not how many lines each wrote.
  for (const auto& r : capture.records())
    if (targets.empty() || targets.back() != r.target) targets.emplace_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{std::string(log::target::server),
                                               std::string(log::target::migrate),
                                               std::string(log::target::consistency)}));
  EXPECT_EQ(capture.count("成功从 JSON 迁移 3 条记录到 SQLite"), 1u);
  EXPECT_EQ(capture.count("数据一致性检查完成，保留 1 条记录，删除 2 条不完整记录（文件未删除）"),
            1u);
}

// The failure is the caller's to report: a start logs it as its own, a switch of folders not.
TEST(PrepareForService, FolderThatCannotBePreparedIsReturnedUnloggedAndNothingElseRuns) {
  BackupFolder base;
  // A regular file named "file" makes any path below it fail with ENOTDIR, error 20.
  testing::write_file(base / "file", "x");
  testing::LogCapture capture;
  const auto result = prepare_for_service(base / "file/backup", on_volume("ext4"));
  ASSERT_FALSE(result);
  EXPECT_EQ(os_error_text(result.error()), "Not a directory (os error 20)");
  // Not even an error record is written; whether to log is up to the caller.
  EXPECT_TRUE(capture.records().empty());
}

// Lists entries directly in the folder whose names begin with the prefix preparation gives the
// database copies it sets aside.
std::vector<fs::path> set_aside_copies(const fs::path& folder) {
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(tree::corrupt_copy_prefix))
      copies.push_back(entry.path());
  return copies;
}

// Columns compared before and after the locked start, to show each value of the record is
// unchanged.
const std::string record_columns = "id, video_time, file_date, subdir";

// A start while another program holds the database: nothing is set aside or rebuilt, the
// failure is reported, and the folder is served all the same.
class HeldDatabase : public ::testing::TestWithParam<const char*> {};

TEST_P(HeldDatabase, StaysInPlaceWithEveryRowAndTheStartSucceeds) {
  BackupFolder folder;
  // The first start creates the schema so that a row can be inserted directly.
  ASSERT_TRUE(prepare_for_service(folder.path(), on_volume(GetParam())));
  testing::execute(folder.db(),
                   "INSERT INTO files (id, origin_type, image_path, video_time, compressed, "
                   "file_date, subdir) VALUES ('phone-1', '1', 'A.HEIC', '3.2', 'A.jpg', "
                   "'1700000000', '2023-11')");
  folder.file("origin/2023-11/A.HEIC");
  folder.file("compressed/2023-11/A.jpg");
  const auto rows = folder.files_rows(record_columns);
  testing::LogCapture capture;
  {
    // The lock lives only inside this block, so it is released before the checks below read the
    // database.
    testing::DatabaseLock held(folder.db());
    ASSERT_TRUE(prepare_for_service(folder.path(), on_volume(GetParam())));
  }
  EXPECT_TRUE(set_aside_copies(folder.path()).empty());
  EXPECT_EQ(folder.files_rows(record_columns), rows);
  EXPECT_EQ(capture.messages(log::Level::error, log::target::server),
            std::vector<std::string>{"数据库初始化失败: database is locked"});
  EXPECT_EQ(capture.messages(log::Level::warn, log::target::server),
            std::vector<std::string>{
                "数据库被占用（database is locked），跳过完整性检查，保留现有数据库"});
}

// Runs the locked start under both journal modes that on_volume selects.
INSTANTIATE_TEST_SUITE_P(JournalModes, HeldDatabase, ::testing::Values("ext4", "vfat"));

// HEIF originals are recorded by the rebuild, so the next start finds the count plausible and
// keeps what was uploaded since.
TEST(PrepareForService, HeifFolderIsRebuiltOnceAndThenKept) {
  BackupFolder folder;
  // A file that is not SQLite at all makes the first start set the database aside and rebuild it
  // from the files.
  folder.file("uploads.db", "not a database");
  // 101 image sets, each an HEIF original with a JPEG thumbnail in the same month folder.
  for (int i = 0; i < 101; ++i) {
    folder.file("origin/2024-05/IMG_" + std::to_string(i) + ".HEIF");
    folder.file("compressed/2024-05/IMG_" + std::to_string(i) + ".jpg");
  }
  testing::LogCapture capture;
  ASSERT_TRUE(prepare_for_service(folder.path(), on_volume("ext4")));
  EXPECT_EQ(
      capture.count(
          "文件系统重建完成：写入 101 条, 数据库共 101 条, 纯图片=101, 纯视频=0, LivePhoto=0"),
      1u);
  // The rebuild takes the file stem as the id and records both file names.
  EXPECT_EQ(query(folder.db(), "SELECT image_path, compressed FROM files WHERE id = 'IMG_7'"),
            (std::vector<Row>{{"IMG_7.HEIF", "IMG_7.jpg"}}));

  // An upload since: the phone's own id and video time for a new HEIF set.
  testing::execute(folder.db(),
                   "INSERT INTO files (id, origin_type, image_path, video_time, compressed, "
                   "file_date, subdir) VALUES ('phone-new', '1', 'NEW.HEIF', '3.2', 'NEW.jpg', "
                   "'1700000000', '2024-05')");
  folder.file("origin/2024-05/NEW.HEIF");
  folder.file("compressed/2024-05/NEW.jpg");
  capture.clear();
  ASSERT_TRUE(prepare_for_service(folder.path(), on_volume("ext4")));
  EXPECT_EQ(capture.count("数据库完整性检查通过"), 1u);
  EXPECT_TRUE(capture.messages(log::Level::warn, log::target::server).empty());
  // Only the copy from the first start exists; the second start set nothing aside.
  EXPECT_EQ(set_aside_copies(folder.path()).size(), 1u);
  // The 101 rebuilt rows plus the inserted one.
  EXPECT_EQ(query(folder.db(), "SELECT COUNT(*) FROM files")[0][0], "102");
  EXPECT_EQ(query(folder.db(), "SELECT id, video_time FROM files WHERE image_path = 'NEW.HEIF'"),
            (std::vector<Row>{{"phone-new", "3.2"}}));
}

// Two starts in a row of a folder of complete live photos: what only the database knew stays.
TEST(PrepareForService, RepeatedStartsKeepALivePhotoFolder) {
  BackupFolder folder;
  ASSERT_TRUE(prepare_for_service(folder.path(), on_volume("ext4")));
  // A recursive CTE inserts 400 live photo records, ids phone-1 to phone-400, with video times and
  // dates that only the database holds.
  testing::execute(folder.db(),
                   "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400) "
                   "INSERT INTO files (id, origin_type, image_path, video_path, video_time, "
                   "compressed, file_date, subdir) SELECT 'phone-' || x, '3', 'L' || x || '.HEIC', "
                   "'L' || x || '.MOV', '3.2', 'L' || x || '.jpg', '1700000000', '2024-05' FROM n");
  // Every record gets its original, video and thumbnail on disk, so each set is complete.
  for (int i = 1; i <= 400; ++i) {
    folder.file("origin/2024-05/L" + std::to_string(i) + ".HEIC");
    folder.file("origin/2024-05/L" + std::to_string(i) + ".MOV");
    folder.file("compressed/2024-05/L" + std::to_string(i) + ".jpg");
  }
  for (int start = 0; start < 2; ++start)
    ASSERT_TRUE(prepare_for_service(folder.path(), on_volume("ext4")));
  // All 400 rows keep their phone ids and database-only values. Rows rebuilt from the files would
  // instead carry file stems as ids, as the HEIF test shows.
  EXPECT_EQ(query(folder.db(),
                  "SELECT COUNT(*) FROM files WHERE id LIKE 'phone-%' AND "
                  "video_time = '3.2' AND file_date = '1700000000'")[0][0],
            "400");
}

}  // namespace
}  // namespace fennimo::store
