/*
 * Tests check_consistency, which reads every record of the files table and deletes each one whose
 * files are not all in place under origin and compressed. It logs a debug line for each deletion
 * and an info summary, and it never deletes a file. A failure to open, query or read logs one
 * error and deletes nothing. map_consistency_row turns one query row into a record.
 */
#include "store/consistency.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "folder_fixture.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;
using testing::BackupFolder;
using testing::execute;
using testing::query;
using testing::Row;

// One record, the files laid out for it, and whether the check should keep it.
struct RecordCase {
  const char* name;
  const char* insert_values;  // (id, origin_type, image_path, video_path, compressed, subdir)
  std::vector<const char*> files;
  bool kept;
};

// The cases show the rules: a NULL or empty subdir means the top level; an empty or NULL image or
// video name is skipped, but a record needs an image or video file plus a thumbnail; a folder does
// not count as a file; and with j.JPG named but only j.jpg on disk, the thumbnail counts as
// missing.
const std::vector<RecordCase> record_cases = {
    {"complete live photo in its month",
     "('a', '3', 'a.HEIC', 'a.MOV', 'a.JPG', '2024-05')",
     {"origin/2024-05/a.HEIC", "origin/2024-05/a.MOV", "compressed/2024-05/a.JPG"},
     true},
    {"imported record at the top level",
     "('b', '1', 'b.jpg', '', 'b.jpg', NULL)",
     {"origin/b.jpg", "compressed/b.jpg"},
     true},
    {"imported record whose files lie in a month",
     "('c', '1', 'c.jpg', '', 'c.jpg', NULL)",
     {"origin/2024-05/c.jpg", "compressed/2024-05/c.jpg"},
     false},
    {"empty thumbnail",
     "('d', '1', 'd.jpg', NULL, '', '2024-05')",
     {"origin/2024-05/d.jpg", "compressed/2024-05/d.jpg"},
     false},
    {"NULL thumbnail",
     "('e', '1', 'e.jpg', NULL, NULL, '2024-05')",
     {"origin/2024-05/e.jpg"},
     false},
    {"video only",
     "('f', '2', '', 'f.mp4', 'f.jpg', '2024-05')",
     {"origin/2024-05/f.mp4", "compressed/2024-05/f.jpg"},
     true},
    {"image named as a folder",
     "('g', '1', 'g.jpg', NULL, 'g.jpg', '2024-05')",
     {"origin/2024-05/g.jpg/inside", "compressed/2024-05/g.jpg"},
     false},
    {"thumbnail only",
     "('h', '1', NULL, '', 'h.jpg', '2024-05')",
     {"compressed/2024-05/h.jpg"},
     false},
    {"live type with only its image named",
     "('i', '3', 'i.HEIC', NULL, 'i.jpg', '2024-05')",
     {"origin/2024-05/i.HEIC", "compressed/2024-05/i.jpg"},
     true},
    {"thumbnail missing",
     "('j', '1', 'j.jpg', NULL, 'j.JPG', '2024-05')",
     {"origin/2024-05/j.jpg", "compressed/2024-05/j.jpg"},
     false},
    {"video missing",
     "('k', '3', 'k.HEIC', 'k.MOV', 'k.jpg', '2024-05')",
     {"origin/2024-05/k.HEIC", "compressed/2024-05/k.jpg"},
     false},
    {"empty subdir means the top level",
     "('l', '2', NULL, 'l.mp4', 'l.jpg', '')",
     {"origin/l.mp4", "compressed/l.jpg"},
     true},
};

TEST(CheckConsistency, KeepsOnlyRecordsWhoseFilesAreAllInPlace) {
  BackupFolder folder;
  folder.prepared_database();
  int kept = 0;
  std::vector<Row> expected;
  for (const auto& c : record_cases) {
    execute(folder.db(),
            std::string("INSERT INTO files (id, origin_type, image_path, video_path, compressed, "
                        "subdir) VALUES ") +
                c.insert_values);
    for (const char* f : c.files) folder.file(f);
  }
  testing::LogCapture capture;

  check_consistency(folder.path(), folder.db());

  std::vector<std::string> deleted_lines;
  for (const auto& c : record_cases) {
    // Every case's values start with (' and a one-letter id, so skipping two characters and taking
    // one gives the id, as a from ('a', ....
    const std::string id(c.insert_values + 2, 1);
    const bool present =
        !query(folder.db(), "SELECT id FROM files WHERE id = '" + id + "'").empty();
    EXPECT_EQ(present, c.kept) << c.name;
    if (c.kept)
      ++kept;
    else
      deleted_lines.push_back("删除不完整数据库记录（文件已保留）: " + id);
    // Files are never deleted, whether or not their record was kept.
    for (const char* f : c.files) EXPECT_TRUE(fs::exists(folder / f)) << f;
  }
  auto debug = capture.messages(log::Level::debug, log::target::consistency);
  // Deletions may be logged in any order, so the lines are sorted; the cases are listed by id, so
  // deleted_lines is already in that order.
  std::ranges::sort(debug);
  EXPECT_EQ(debug, deleted_lines);
  EXPECT_EQ(capture.messages(log::Level::info, log::target::consistency),
            std::vector<std::string>{"数据一致性检查完成，保留 " + std::to_string(kept) +
                                     " 条记录，删除 " + std::to_string(record_cases.size() - kept) +
                                     " 条不完整记录（文件未删除）"});
}

TEST(CheckConsistency, EmptyTable) {
  BackupFolder folder;
  folder.prepared_database();
  testing::LogCapture capture;
  check_consistency(folder.path(), folder.db());
  EXPECT_EQ(capture.messages(log::Level::info, log::target::consistency),
            std::vector<std::string>{
                "数据一致性检查完成，保留 0 条记录，删除 0 条不完整记录（文件未删除）"});
}

TEST(CheckConsistency, ManyStaleRecordsAcrossBatches) {
  BackupFolder folder;
  folder.prepared_database();
  // Inserts 2500 records, s1 to s2500, in month 2024-01 with no files on disk, so all must go
  // however the check splits its work.
  execute(folder.db(),
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2500) "
          "INSERT INTO files (id, image_path, compressed, subdir) "
          "SELECT 's' || x, 's' || x || '.jpg', 's' || x || '.jpg', '2024-01' FROM n");
  execute(folder.db(),
          "INSERT INTO files (id, image_path, compressed) VALUES ('x', 'x.jpg', 'x.jpg')");
  folder.file("origin/x.jpg");
  folder.file("compressed/x.jpg");
  testing::LogCapture capture;
  check_consistency(folder.path(), folder.db());
  EXPECT_EQ(query(folder.db(), "SELECT id FROM files"), (std::vector<Row>{{"x"}}));
  EXPECT_EQ(capture.messages(log::Level::debug, log::target::consistency).size(), 2500u);
  EXPECT_EQ(
      capture.count("数据一致性检查完成，保留 1 条记录，删除 2500 条不完整记录（文件未删除）"), 1u);
}

TEST(CheckConsistency, RowThatCannotBeReadChangesNothing) {
  // Each bad row puts a NULL id, or a blob where text is read, in the id, compressed or subdir
  // column.
  for (const char* bad :
       {"(NULL, 'n.jpg', NULL, 'n.jpg', NULL)", "(x'37', 'n.jpg', NULL, 'n.jpg', NULL)",
        "('n', 'n.jpg', NULL, x'35', NULL)", "('n', 'n.jpg', NULL, 'n.jpg', x'00')"}) {
    BackupFolder folder;
    folder.prepared_database();
    execute(folder.db(), "INSERT INTO files (id, image_path) VALUES ('stale', 'gone.jpg')");
    execute(folder.db(),
            std::string("INSERT INTO files (id, image_path, video_path, compressed, subdir) "
                        "VALUES ") +
                bad);
    testing::LogCapture capture;
    check_consistency(folder.path(), folder.db());
    const auto errors = capture.messages(log::Level::error, log::target::consistency);
    ASSERT_EQ(errors.size(), 1u) << bad;
    EXPECT_TRUE(errors[0].starts_with("一致性检查读取失败: ")) << errors[0];
    // The stale record is still there, so a row that cannot be read stops the check before any
    // deletion, and no summary is logged.
    EXPECT_EQ(query(folder.db(), "SELECT COUNT(*) FROM files")[0][0], "2") << bad;
    EXPECT_TRUE(capture.messages(log::Level::info, log::target::consistency).empty());
  }
}

TEST(CheckConsistency, MissingTableOrDatabase) {
  BackupFolder folder;
  testing::LogCapture capture;
  // The folder has no prepared database, so the query fails for lack of the files table.
  check_consistency(folder.path(), folder.db());
  EXPECT_EQ(capture.messages(log::Level::error, log::target::consistency),
            std::vector<std::string>{"一致性检查查询失败: no such table: files"});
  capture.clear();
  // A database in a folder that does not exist cannot be opened.
  check_consistency(folder.path(), folder / "missing/uploads.db");
  EXPECT_EQ(capture.messages(log::Level::error, log::target::consistency),
            std::vector<std::string>{"一致性检查打开数据库失败: unable to open database file"});
}

TEST(MapConsistencyRow, NullColumnsReadAsEmpty) {
  BackupFolder folder;
  auto db = open_plain(folder.db());
  ASSERT_TRUE(db);
  // Columns come in the order id, image_path, video_path, compressed, subdir, and each NULL reads
  // as an empty string.
  auto row = prepare(db->get(), "SELECT 'id', NULL, 'v.mov', NULL, '2024-05'");
  ASSERT_TRUE(row);
  ASSERT_EQ(step(row->get()), Step::row);
  const auto record = map_consistency_row(row->get());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "id");
  EXPECT_EQ(record->image_path, "");
  EXPECT_EQ(record->video_path, "v.mov");
  EXPECT_EQ(record->compressed, "");
  EXPECT_EQ(record->subdir, "2024-05");
}

}  // namespace
}  // namespace fennimo::store
