#include "store/preparation.hpp"

#include <gtest/gtest.h>

#include "backup_folder.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;
using testing::answering;
using testing::BackupFolder;
using testing::query;
using testing::Row;

TEST(PrepareForService, RunsPreparationImportAndCheckInOrder) {
  BackupFolder folder;
  folder.file("data.json", R"([
    {"Id": "kept", "originType": "1", "imagePath": "k.jpg", "compressed": "k.jpg"},
    {"Id": "gone", "originType": "1", "imagePath": "g.jpg", "compressed": "g.jpg"},
    {"Id": "bare"}])");
  folder.file("origin/k.jpg");
  folder.file("compressed/k.jpg");
  folder.file("staging/img_old.jpg");
  testing::LogCapture capture;

  ASSERT_TRUE(prepare_for_service(folder.path(), answering("vfat")));

  EXPECT_EQ(query(folder.db(), "PRAGMA journal_mode")[0][0], "delete");
  EXPECT_EQ(folder.files_rows(), (std::vector<Row>{{"kept"}}));
  EXPECT_FALSE(fs::exists(folder / "staging/img_old.jpg"));
  std::vector<std::string> targets;
  for (const auto& r : capture.records())
    if (targets.empty() || targets.back() != r.target) targets.emplace_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{std::string(log::target::server),
                                               std::string(log::target::migrate),
                                               std::string(log::target::consistency)}));
  EXPECT_EQ(capture.count("成功从 JSON 迁移 3 条记录到 SQLite"), 1u);
  EXPECT_EQ(capture.count("数据一致性检查完成，保留 1 条记录，删除 2 条不完整记录（文件未删除）"),
            1u);
}

TEST(PrepareForService, FolderThatCannotBePreparedIsReportedAndNothingElseRuns) {
  BackupFolder base;
  testing::write_file(base / "file", "x");
  testing::LogCapture capture;
  const auto result = prepare_for_service(base / "file/backup", answering("ext4"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Not a directory (os error 20)");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::error);
  EXPECT_EQ(capture.records()[0].target, log::target::lib);
  EXPECT_EQ(capture.records()[0].message,
            "启动失败：初始化存储失败: Not a directory (os error 20)");
}

// Two starts in a row of a folder of complete live photos: what only the database knew stays.
TEST(PrepareForService, RepeatedStartsKeepALivePhotoFolder) {
  BackupFolder folder;
  ASSERT_TRUE(prepare_for_service(folder.path(), answering("ext4")));
  testing::execute(folder.db(),
                   "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400) "
                   "INSERT INTO files (id, origin_type, image_path, video_path, video_time, "
                   "compressed, file_date, subdir) SELECT 'phone-' || x, '3', 'L' || x || '.HEIC', "
                   "'L' || x || '.MOV', '3.2', 'L' || x || '.jpg', '1700000000', '2024-05' FROM n");
  for (int i = 1; i <= 400; ++i) {
    folder.file("origin/2024-05/L" + std::to_string(i) + ".HEIC");
    folder.file("origin/2024-05/L" + std::to_string(i) + ".MOV");
    folder.file("compressed/2024-05/L" + std::to_string(i) + ".jpg");
  }
  for (int start = 0; start < 2; ++start)
    ASSERT_TRUE(prepare_for_service(folder.path(), answering("ext4")));
  EXPECT_EQ(query(folder.db(),
                  "SELECT COUNT(*) FROM files WHERE id LIKE 'phone-%' AND "
                  "video_time = '3.2' AND file_date = '1700000000'")[0][0],
            "400");
}

}  // namespace
}  // namespace fennimo::store
