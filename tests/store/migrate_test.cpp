/*
 * Tests migrate_from_json, which takes the JSON array in a folder's data.json and writes its
 * records into the files table of a SQLite database. Each test builds a fresh BackupFolder, may
 * prepare the database, writes data.json, captures logs and runs the migration. It then checks the
 * migrate-target log lines, the rows in the table and whether data.json.backup exists. Together
 * the tests fix the order of steps: read and parse, open the database, read the row count, import
 * only into an empty table, then copy the file, where a failed copy is only a warning.
 */
#include "store/migrate.hpp"

#include <gtest/gtest.h>

#include "database_lock.hpp"
#include "folder_fixture.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;
using testing::BackupFolder;
using testing::query;
using testing::Row;

// Passed to files_rows so rows compare in this column order; the import never fills file_date or
// subdir, so imported rows expect nullopt there.
const std::string all_columns =
    "id, origin_type, image_path, video_path, video_time, compressed, file_date, subdir";

// Keeps every level but only the migrate target, so an equality check on the result also fails on
// any unexpected extra migration line.
std::vector<std::string> migrate_messages(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.target == log::target::migrate) out.push_back(r.message);
  return out;
}

TEST(MigrateFromJson, NoFile) {
  BackupFolder folder;
  testing::LogCapture capture;
  migrate_from_json(folder.path(), folder.db());
  EXPECT_EQ(capture.messages(log::Level::info, log::target::migrate),
            std::vector<std::string>{"未找到 data.json，跳过数据迁移"});
  // The database file is never created, showing the migration returns before opening it.
  EXPECT_FALSE(fs::exists(folder.db()));
}

TEST(MigrateFromJson, EmptyArrayOpensNoDatabase) {
  BackupFolder folder;
  folder.file("data.json", " [ ]\n");
  testing::LogCapture capture;
  migrate_from_json(folder.path(), folder.db());
  // Whitespace around the brackets still counts as an empty array, so the early return comes
  // before both the database open and the backup copy.
  EXPECT_EQ(migrate_messages(capture), std::vector<std::string>{"data.json 为空，跳过数据迁移"});
  EXPECT_FALSE(fs::exists(folder.db()));
  EXPECT_FALSE(fs::exists(folder / "data.json.backup"));
}

TEST(MigrateFromJson, TextThatIsNotAnArrayFailsToParse) {
  for (const char* text : {R"({"Id": "a"})", "\"text\"", "42", "[{\"Id\": \"a\"}", "[] []",
                           "[{\"Id\": \"a\",}]", "\xEF\xBB\xBF[]", ""}) {
    BackupFolder folder;
    folder.prepared_database();
    folder.file("data.json", text);
    testing::LogCapture capture;
    migrate_from_json(folder.path(), folder.db());
    const auto lines = migrate_messages(capture);
    // ASSERT ends the whole test at the first failing input, so lines[0] is only read when
    // present; streaming text names the input that failed.
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(lines[0].starts_with("解析 data.json 失败: ")) << lines[0];
    EXPECT_EQ(capture.messages(log::Level::error, log::target::migrate).size(), 1u);
    EXPECT_TRUE(folder.files_rows().empty());
  }
}

TEST(MigrateFromJson, BytesThatAreNotUtf8FailToRead) {
  BackupFolder folder;
  folder.prepared_database();
  // Invalid bytes far past the first read chunk, and a sequence cut by a chunk boundary.
  std::string text = "[{\"Id\": \"a\", \"imagePath\": \"" + std::string(65535, 'x') +
                     "\xE7\x85\xA7" + std::string(70000, 'y') + "\xFF\"}]";
  folder.file("data.json", text);
  testing::LogCapture capture;
  migrate_from_json(folder.path(), folder.db());
  // Exactly one line is expected, so a read failure stops the run before any parse message.
  EXPECT_EQ(migrate_messages(capture),
            std::vector<std::string>{"读取 data.json 失败: stream did not contain valid UTF-8"});
}

TEST(MigrateFromJson, FolderNamedDataJsonFailsToRead) {
  BackupFolder folder;
  fs::create_directories(folder / "data.json");
  testing::LogCapture capture;
  migrate_from_json(folder.path(), folder.db());
  // The path exists, so this is not the missing-file case; opening it for reading fails and the OS
  // error text and code are logged.
  EXPECT_EQ(migrate_messages(capture),
            std::vector<std::string>{"读取 data.json 失败: Is a directory (os error 21)"});
}

TEST(MigrateFromJson, ImportsUsableElementsAndKeepsABackupCopy) {
  BackupFolder folder;
  folder.prepared_database();
  // Only objects with a non-empty string Id are kept, and a repeated key uses its last value.
  // Non-string fields become empty strings, strings are stored untrimmed, and nested objects,
  // arrays and non-objects are skipped. Of these elements, a, b, only, both dup, nested,
  // later-text and the escaped Id are accepted: 8 in all.
  const std::string text = R"([
    {"Id": "a", "originType": "3", "imagePath": "a.HEIC", "videoPath": "a.MOV",
     "videoTime": "2.5", "compressed": "a.jpg", "extra": 1},
    {"Id": 17, "imagePath": "numeric-id.jpg"},
    {"Id": "", "imagePath": "empty-id.jpg"},
    {"imagePath": "no-id.jpg"},
    {"Id": "b", "originType": 1, "imagePath": null, "videoPath": ["x"], "videoTime": {"s": "1"},
     "compressed": true},
    {"Id": "only"},
    {"Id": "dup", "compressed": "first.jpg"},
    "text", 5, null, [{"Id": "in-array"}],
    {"Id": "nested", "x": {"Id": "inner", "compressed": "inner.jpg"}, "compressed": " c.jpg "},
    {"Id": "dup", "compressed": "second.jpg"},
    {"Id": "later-not-text", "Id": 3},
    {"Id": 3, "Id": "later-text"},
    {"Id": "\u7167\u7247", "imagePath": "\u00e9.jpg"}
  ])";
  folder.file("data.json", text);
  testing::LogCapture capture;

  migrate_from_json(folder.path(), folder.db());

  // The second dup replaces the first, so 8 accepted elements yield 7 rows while the success line
  // still reports 8.
  EXPECT_EQ(
      folder.files_rows(all_columns),
      (std::vector<Row>{{"a", "3", "a.HEIC", "a.MOV", "2.5", "a.jpg", std::nullopt, std::nullopt},
                        {"b", "", "", "", "", "", std::nullopt, std::nullopt},
                        {"dup", "", "", "", "", "second.jpg", std::nullopt, std::nullopt},
                        {"later-text", "", "", "", "", "", std::nullopt, std::nullopt},
                        {"nested", "", "", "", "", " c.jpg ", std::nullopt, std::nullopt},
                        {"only", "", "", "", "", "", std::nullopt, std::nullopt},
                        {"\xE7\x85\xA7\xE7\x89\x87", "", "\xC3\xA9.jpg", "", "", "", std::nullopt,
                         std::nullopt}}));
  const auto backup = folder / "data.json.backup";
  EXPECT_EQ(migrate_messages(capture),
            (std::vector<std::string>{"成功从 JSON 迁移 8 条记录到 SQLite",
                                      "已备份原 JSON 文件到: " + backup.string()}));
  // The backup is a byte-for-byte copy, and data.json itself stays in place.
  EXPECT_EQ(testing::read_file(backup), text);
  EXPECT_EQ(testing::read_file(folder / "data.json"), text);
}

TEST(MigrateFromJson, NoUsableElementStillCopiesAndImportsAgainLater) {
  BackupFolder folder;
  folder.prepared_database();
  folder.file("data.json", R"([{"Id": 1}, {"Id": ""}])");
  folder.file("data.json.backup", "old copy");
  testing::LogCapture capture;
  // A run that accepts nothing leaves the table empty and data.json present, so the second run
  // imports again; the copy overwrites the old backup both times.
  migrate_from_json(folder.path(), folder.db());
  migrate_from_json(folder.path(), folder.db());
  EXPECT_EQ(capture.count("成功从 JSON 迁移 0 条记录到 SQLite"), 2u);
  EXPECT_EQ(testing::read_file(folder / "data.json.backup"), R"([{"Id": 1}, {"Id": ""}])");
}

TEST(MigrateFromJson, FilledDatabaseIsLeftAlone) {
  BackupFolder folder;
  folder.prepared_database();
  testing::execute(folder.db(), "INSERT INTO files (id) VALUES ('present')");
  folder.file("data.json", R"([{"Id": "a", "compressed": "a.jpg"}])");
  testing::LogCapture capture;
  migrate_from_json(folder.path(), folder.db());
  // One existing row is enough to block the import; no copy is made either.
  EXPECT_EQ(migrate_messages(capture),
            std::vector<std::string>{"数据库已有 1 条记录，跳过数据迁移"});
  EXPECT_EQ(folder.files_rows(), (std::vector<Row>{{"present"}}));
  EXPECT_FALSE(fs::exists(folder / "data.json.backup"));

  // Parsing comes first, so a broken file is reported at every start even then.
  folder.file("data.json", "[{");
  capture.clear();
  migrate_from_json(folder.path(), folder.db());
  ASSERT_EQ(migrate_messages(capture).size(), 1u);
  EXPECT_TRUE(migrate_messages(capture)[0].starts_with("解析 data.json 失败: "));
}

TEST(MigrateFromJson, CountThatCannotBeReadEndsTheImportWithoutWriting) {
  BackupFolder folder;
  folder.file("data.json", R"([{"Id": "a"}, {"Id": "b"}])");
  testing::LogCapture capture;
  // Without prepared_database the open succeeds but no files table exists, so reading the count
  // fails and nothing is written or copied.
  migrate_from_json(folder.path(), folder.db());
  EXPECT_EQ(migrate_messages(capture),
            std::vector<std::string>{"读取记录数失败: no such table: files"});
  EXPECT_EQ(capture.messages(log::Level::error, log::target::migrate).size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "data.json.backup"));
}

// Another program holds the database with records in it: importing as if it were empty would
// replace those records with the file's older ones.
TEST(MigrateFromJson, BusyDatabaseKeepsItsRecords) {
  BackupFolder folder;
  folder.prepared_database();
  testing::execute(folder.db(),
                   "INSERT INTO files (id, origin_type, image_path, video_time, compressed, "
                   "file_date, subdir) VALUES ('a', '1', 'a.jpg', '-1', 'a.jpg', '1700000000', "
                   "'2023-11')");
  folder.file("data.json", R"([{"Id": "a", "originType": "1", "imagePath": "a.jpg"},
                               {"Id": "b", "originType": "1", "imagePath": "b.jpg"}])");
  testing::LogCapture capture;
  {
    // The lock is released when this scope closes, after the migration has returned.
    testing::DatabaseLock held(folder.db());
    migrate_from_json(folder.path(), folder.db());
  }
  // A locked count read must end the run, not be taken as zero rows, or the older file records
  // would overwrite this row.
  EXPECT_EQ(migrate_messages(capture),
            std::vector<std::string>{"读取记录数失败: database is locked"});
  EXPECT_EQ(folder.files_rows(all_columns),
            (std::vector<Row>{
                {"a", "1", "a.jpg", std::nullopt, "-1", "a.jpg", "1700000000", "2023-11"}}));
  EXPECT_FALSE(fs::exists(folder / "data.json.backup"));
}

TEST(MigrateFromJson, DatabaseThatCannotBeOpened) {
  BackupFolder folder;
  folder.file("data.json", R"([{"Id": "a"}])");
  testing::LogCapture capture;
  // The parent directory does not exist, so the open fails after data.json has parsed without
  // error.
  migrate_from_json(folder.path(), folder / "missing/uploads.db");
  EXPECT_EQ(migrate_messages(capture),
            std::vector<std::string>{"打开数据库失败: unable to open database file"});
}

TEST(MigrateFromJson, BackupThatCannotBeWrittenIsOnlyAWarning) {
  BackupFolder folder;
  folder.prepared_database();
  folder.file("data.json", R"([{"Id": "a"}])");
  // A non-empty directory named data.json.backup makes the copy fail.
  folder.file("data.json.backup/occupied");
  testing::LogCapture capture;
  migrate_from_json(folder.path(), folder.db());
  const auto warnings = capture.messages(log::Level::warn, log::target::migrate);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("备份 data.json 失败: ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(")")) << warnings[0];
  // The rows are already written when the copy fails, so they stay and the failure is only logged
  // at warn level.
  EXPECT_EQ(folder.files_rows(), (std::vector<Row>{{"a"}}));
}

TEST(MigrateFromJson, LargeFileAcrossBatches) {
  BackupFolder folder;
  folder.prepared_database();
  std::string text = "[";
  // 2500 elements, each with a distinct Id m0 to m2499, so no duplicates collapse and the row
  // count must equal the logged count.
  for (int i = 0; i < 2500; ++i)
    text +=
        (i ? "," : "") + std::string(R"({"Id":"m)") + std::to_string(i) +
        R"(","originType":"1","imagePath":"m.jpg","videoPath":"","videoTime":"-1","compressed":"m.jpg"})";
  text += "]";
  folder.file("data.json", text);
  testing::LogCapture capture;
  migrate_from_json(folder.path(), folder.db());
  // query returns text cells, so the count compares as a string.
  EXPECT_EQ(query(folder.db(), "SELECT COUNT(*) FROM files")[0][0], "2500");
  EXPECT_EQ(capture.count("成功从 JSON 迁移 2500 条记录到 SQLite"), 1u);
}

}  // namespace
}  // namespace fennimo::store
