#include "store/integrity.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup_folder.hpp"
#include "store/preparation.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;
using testing::BackupFolder;
using testing::execute;
using testing::on_volume;
using testing::query;
using testing::Row;

const auto ext4 = on_volume("ext4");

std::vector<fs::path> set_aside_copies(const fs::path& folder) {
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(tree::corrupt_copy_prefix))
      copies.push_back(entry.path());
  return copies;
}

std::vector<std::string> server_messages(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.target == log::target::server) out.push_back(r.message);
  return out;
}

// Records that each name one original, as an image.
void insert_image_records(const BackupFolder& folder, int count) {
  if (count == 0) return;
  execute(folder.db(),
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
              std::to_string(count) +
              ") INSERT INTO files (id, origin_type, image_path, video_time, compressed, subdir) "
              "SELECT 'r' || x, '1', 'r' || x || '.jpg', '-1', 'r' || x || '.jpg', '2024-01' "
              "FROM n");
}

void media_files(const BackupFolder& folder, int count, std::string_view month = "2024-01") {
  for (int i = 0; i < count; ++i)
    folder.file(std::string("origin/") + std::string(month) + "/f" + std::to_string(i) + ".jpg");
}

TEST(CheckDatabaseIntegrity, MissingDatabaseIsSkippedAndNotCreated) {
  BackupFolder folder;
  testing::LogCapture capture;
  EXPECT_TRUE(
      check_database_integrity(folder.db(), folder.path(), list_month_files(folder.path()), ext4));
  EXPECT_EQ(capture.messages(log::Level::info, log::target::server),
            std::vector<std::string>{"数据库文件不存在，跳过完整性检查（首次启动）"});
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_FALSE(fs::exists(folder.db()));
}

TEST(CheckDatabaseIntegrity, SoundDatabaseWithMatchingFilesIsLeftAlone) {
  BackupFolder folder;
  folder.prepared_database();
  insert_image_records(folder, 5);
  media_files(folder, 5);
  testing::LogCapture capture;
  EXPECT_TRUE(
      check_database_integrity(folder.db(), folder.path(), list_month_files(folder.path()), ext4));
  EXPECT_EQ(capture.messages(log::Level::info, log::target::server),
            std::vector<std::string>{"数据库完整性检查通过"});
  EXPECT_EQ(capture.messages(log::Level::debug, log::target::server),
            std::vector<std::string>{"WAL checkpoint: busy=0"});
  EXPECT_TRUE(capture.messages(log::Level::warn, log::target::server).empty());
  EXPECT_TRUE(set_aside_copies(folder.path()).empty());
  EXPECT_EQ(folder.files_rows().size(), 5u);
}

TEST(CheckDatabaseIntegrity, FileThatIsNotADatabaseIsSetAsideAndRebuilt) {
  BackupFolder folder;
  const std::string garbage(4096, 'x');
  testing::write_file(folder.db(), garbage);
  folder.file("origin/2024-05/IMG_1.HEIC");
  folder.file("compressed/2024-05/IMG_1.JPG");
  testing::LogCapture capture;

  EXPECT_TRUE(
      check_database_integrity(folder.db(), folder.path(), list_month_files(folder.path()), ext4));

  EXPECT_EQ(
      capture.messages(log::Level::warn, log::target::server),
      std::vector<std::string>{"无法打开数据库（file is not a database），从文件系统重建数据库"});
  const auto copies = set_aside_copies(folder.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(copies[0]), garbage);
  const auto seconds = std::stoll(copies[0].filename().string().substr(19));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::llabs(now - seconds), 5);
  EXPECT_EQ(capture.count("已备份损坏数据库到: " + copies[0].string()), 1u);
  EXPECT_EQ(folder.files_rows("id, origin_type, image_path, compressed, subdir"),
            (std::vector<Row>{{"IMG_1", "1", "IMG_1.HEIC", "IMG_1.JPG", "2024-05"}}));
  EXPECT_TRUE(query(folder.db(), "SELECT * FROM staging").empty());
}

TEST(CheckDatabaseIntegrity, DamagedPagesAreDetectedAndRebuilt) {
  BackupFolder folder;
  folder.prepared_database();
  insert_image_records(folder, 2000);
  execute(folder.db(), "PRAGMA journal_mode=DELETE");
  // Overwrite the middle of the file: the header stays valid, the b-tree pages do not.
  {
    std::fstream file(folder.db(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff{4096} * 3);
    const std::string noise(std::size_t{4096} * 4, '\x5a');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  folder.file("origin/2024-05/A.mp4");
  testing::LogCapture capture;
  EXPECT_TRUE(
      check_database_integrity(folder.db(), folder.path(), list_month_files(folder.path()), ext4));
  const auto warnings = capture.messages(log::Level::warn, log::target::server);
  ASSERT_EQ(warnings.size(), 1u);
  // Damage shows either as a failed query or as a failed check, by where the noise landed.
  EXPECT_TRUE(warnings[0] == "数据库已损坏（integrity_check 失败），从文件系统重建数据库" ||
              warnings[0].starts_with("无法打开数据库（"))
      << warnings[0];
  EXPECT_EQ(folder.files_rows("id, origin_type"), (std::vector<Row>{{"A", "2"}}));
}

struct CountCase {
  int named;  // originals the records name
  int disk;   // files in month folders
  bool rebuilt;
  const char* suspect_line;
};

class RecordCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(RecordCount, RebuildsOnlyPastBothBounds) {
  const auto& c = GetParam();
  BackupFolder folder;
  folder.prepared_database();
  insert_image_records(folder, c.named);
  media_files(folder, c.disk);
  testing::LogCapture capture;

  EXPECT_TRUE(
      check_database_integrity(folder.db(), folder.path(), list_month_files(folder.path()), ext4));

  const auto warnings = capture.messages(log::Level::warn, log::target::server);
  if (c.rebuilt) {
    EXPECT_EQ(warnings,
              (std::vector<std::string>{c.suspect_line,
                                        "数据库记录数明显少于磁盘文件数，从文件系统重建数据库"}));
    EXPECT_EQ(set_aside_copies(folder.path()).size(), 1u);
    EXPECT_EQ(folder.files_rows().size(), static_cast<std::size_t>(c.disk));
  } else {
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(set_aside_copies(folder.path()).empty());
    EXPECT_EQ(folder.files_rows().size(), static_cast<std::size_t>(c.named));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RecordCount,
    ::testing::Values(
        CountCase{0, 100, false, ""},
        CountCase{
            0, 101, true,
            "record_count_suspect: DB 记录=0, 磁盘文件=101, 差距过大（阈值=0），建议文件系统重建"},
        CountCase{200, 300, false, ""},
        CountCase{200, 301, true,
                  "record_count_suspect: DB 记录=200, 磁盘文件=301, "
                  "差距过大（阈值=300），建议文件系统重建"},
        CountCase{201, 301, false, ""},
        CountCase{201, 302, true,
                  "record_count_suspect: DB 记录=201, 磁盘文件=302, "
                  "差距过大（阈值=301），建议文件系统重建"}));

// What only the database knows (the phone's ids, video times and file dates) must survive a
// start in a folder where most sets are live photos: two files, one record each.
TEST(CheckDatabaseIntegrity, CompleteLivePhotoFolderIsNeverRebuilt) {
  for (const auto& [image_only, live] : {std::pair{300, 301}, std::pair{0, 1500}}) {
    BackupFolder folder;
    folder.prepared_database();
    execute(folder.db(),
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                std::to_string(live) +
                ") INSERT INTO files (id, origin_type, image_path, video_path, video_time, "
                "compressed, file_date, subdir) SELECT 'phone-' || x, '3', 'L' || x || '.HEIC', "
                "'L' || x || '.MOV', '2.5', 'L' || x || '.JPG', '1700000000', '2024-05' FROM n");
    for (int i = 1; i <= live; ++i) {
      folder.file("origin/2024-05/L" + std::to_string(i) + ".HEIC");
      folder.file("origin/2024-05/L" + std::to_string(i) + ".MOV");
    }
    if (image_only > 0) {
      insert_image_records(folder, image_only);
      for (int i = 1; i <= image_only; ++i)
        folder.file("origin/2024-01/r" + std::to_string(i) + ".jpg");
    }
    testing::LogCapture capture;
    EXPECT_TRUE(check_database_integrity(folder.db(), folder.path(),
                                         list_month_files(folder.path()), ext4));
    EXPECT_TRUE(capture.messages(log::Level::warn, log::target::server).empty());
    EXPECT_TRUE(set_aside_copies(folder.path()).empty());
    EXPECT_EQ(query(folder.db(), "SELECT COUNT(*) FROM files WHERE video_time = '2.5'")[0][0],
              std::to_string(live));
  }
}

TEST(CheckDatabaseIntegrity, JunkAndLooseFilesAreNotCounted) {
  BackupFolder folder;
  folder.prepared_database();
  for (int i = 0; i < 60; ++i) folder.file("origin/2024-01/._f" + std::to_string(i) + ".jpg");
  folder.file("origin/2024-01/Thumbs.db");
  folder.file("origin/2024-01/DESKTOP.INI");
  for (int i = 0; i < 60; ++i) folder.file("origin/loose" + std::to_string(i) + ".jpg");
  for (int i = 0; i < 60; ++i) folder.file("origin/2024-01/deeper/f" + std::to_string(i) + ".jpg");
  // Counted although the rebuild would ignore them: no extension test applies to the count.
  for (int i = 0; i < 100; ++i) folder.file("origin/2024-02/README" + std::to_string(i));
  testing::LogCapture capture;
  EXPECT_TRUE(
      check_database_integrity(folder.db(), folder.path(), list_month_files(folder.path()), ext4));
  EXPECT_TRUE(capture.messages(log::Level::warn, log::target::server).empty());

  folder.file("origin/2024-02/README100");
  EXPECT_TRUE(
      check_database_integrity(folder.db(), folder.path(), list_month_files(folder.path()), ext4));
  EXPECT_EQ(capture.count("record_count_suspect: DB 记录=0, 磁盘文件=101, 差距过大（阈值=0），"
                          "建议文件系统重建"),
            1u);
}

TEST(RebuildDatabaseFromFiles, RowsFromTheMonthFoldersAndSummary) {
  BackupFolder folder;
  testing::set_mtime(folder.file("origin/2024-05/IMG_1.HEIC"), 1715000000);
  testing::set_mtime(folder.file("origin/2024-05/IMG_1.MOV"), 1715000999);
  testing::set_mtime(folder.file("origin/2024-05/B.mp4"), 1715000002);
  testing::set_mtime(folder.file("origin/2024-06/C.png"), 1715000003);
  folder.file("compressed/2024-05/IMG_1.jpg");
  folder.file("compressed/2024-06/C.webp");
  folder.file("origin/2024-05/notes.txt");  // a file and a stem, but no row
  folder.file("origin/2024-05/.jpg");       // no stem: not even counted
  folder.file("origin/2024-05/README");     // no "."
  folder.file("origin/2024-05/._IMG_1.HEIC");
  folder.file("origin/2024-05/Thumbs.db");
  folder.file("origin/2024-05/desktop.ini");
  folder.file("origin/loose.jpg");
  folder.file("origin/2024-05/deeper/D.jpg");
  folder.file("compressed/2024-05/.jpg");  // an empty stem is a thumbnail stem too
  folder.file("compressed/2024-05/X.txt");
  folder.file("compressed/top.jpg");
  testing::LogCapture capture;

  EXPECT_TRUE(rebuild_database_from_files(folder.db(), folder.path(),
                                          list_month_files(folder.path()), ext4));

  EXPECT_EQ(
      folder.files_rows("id, origin_type, image_path, video_path, video_time, compressed, "
                        "file_date, subdir"),
      (std::vector<Row>{
          {"B", "2", std::nullopt, "B.mp4", "-1", std::nullopt, "1715000002", "2024-05"},
          {"C", "1", "C.png", std::nullopt, "-1", "C.JPG", "1715000003", "2024-06"},
          {"IMG_1", "3", "IMG_1.HEIC", "IMG_1.MOV", "-1", "IMG_1.jpg", "1715000000", "2024-05"}}));
  EXPECT_EQ(server_messages(capture),
            (std::vector<std::string>{
                "文件系统扫描: origin 共 5 个文件, 唯一 hash 4 个", "compressed 缩略图: 3 个",
                "无法备份损坏的数据库: No such file or directory (os error 2)", "journal_mode: wal",
                "文件系统重建完成：写入 3 条, 数据库共 3 条, 纯图片=1, 纯视频=1, LivePhoto=1"}));
  EXPECT_TRUE(fs::exists(folder / "origin/2024-05/._IMG_1.HEIC"));
}

// Extensions are compared after full Unicode lower-casing: KELVIN SIGN folds into "mkv", while
// letters whose lower case is not ASCII never match a listed extension.
TEST(RebuildDatabaseFromFiles, ExtensionsCompareLowerCasedByUnicode) {
  BackupFolder folder;
  folder.file("origin/2024-05/K.M\xE2\x84\xAAV");
  folder.file(
      "origin/2024-05/T.T\xC4\xB0"
      "F");
  folder.file(
      "origin/2024-05/U.J\xC3\x9C"
      "G");
  ASSERT_TRUE(rebuild_database_from_files(folder.db(), folder.path(),
                                          list_month_files(folder.path()), ext4));
  EXPECT_EQ(folder.files_rows("id, origin_type, image_path, video_path"),
            (std::vector<Row>{{"K", "2", std::nullopt, "K.M\xE2\x84\xAAV"}}));
}

struct ThumbnailCase {
  std::vector<std::string> thumbnails;  // under compressed/2024-05 unless a path is given
  std::optional<std::string> recorded;
};

class ThumbnailName : public ::testing::TestWithParam<ThumbnailCase> {};

// Names are exact here, so a jpg thumbnail in another letter case is recorded as it lies on
// disk; the consistency check would otherwise drop the record.
TEST_P(ThumbnailName, FollowsTheThumbnailFound) {
  BackupFolder folder;
  folder.file("origin/2024-05/X.HEIC");
  for (const auto& t : GetParam().thumbnails)
    folder.file(t.find('/') == std::string::npos ? "compressed/2024-05/" + t : t);
  ASSERT_TRUE(rebuild_database_from_files(folder.db(), folder.path(),
                                          list_month_files(folder.path()), ext4));
  EXPECT_EQ(folder.files_rows("compressed"), (std::vector<Row>{{GetParam().recorded}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThumbnailName,
    ::testing::Values(ThumbnailCase{{}, std::nullopt}, ThumbnailCase{{"X.JPG"}, "X.JPG"},
                      ThumbnailCase{{"X.jpg"}, "X.jpg"}, ThumbnailCase{{"X.Jpg"}, "X.Jpg"},
                      ThumbnailCase{{"X.png"}, "X.JPG"}, ThumbnailCase{{"X.jpeg"}, "X.JPG"},
                      ThumbnailCase{{"X.png", "X.jpg"}, "X.jpg"},
                      ThumbnailCase{{"compressed/2024-01/X.jpg", "X.JPG"}, "X.JPG"},
                      ThumbnailCase{{"compressed/2024-01/X.jpg"}, "X.jpg"},
                      ThumbnailCase{{"compressed/X.jpg"}, std::nullopt}));

TEST(RebuildDatabaseFromFiles, OneStemInTwoMonthFoldersTakesTheLastFolderMet) {
  BackupFolder folder;
  testing::set_mtime(folder.file("origin/2024-01/S.HEIC"), 1704100000);
  testing::set_mtime(folder.file("origin/2024-02/S.MOV"), 1706800000);
  ASSERT_TRUE(rebuild_database_from_files(folder.db(), folder.path(),
                                          list_month_files(folder.path()), ext4));
  const auto rows = folder.files_rows("origin_type, image_path, video_path, file_date, subdir");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "3");
  EXPECT_EQ(rows[0][1], "S.HEIC");
  EXPECT_EQ(rows[0][2], "S.MOV");
  // The listing order decides the folder; the image's date is looked up in that folder only.
  if (rows[0][4] == "2024-02")
    EXPECT_EQ(rows[0][3], std::nullopt);
  else
    EXPECT_EQ(rows[0], (Row{"3", "S.HEIC", "S.MOV", "1704100000", "2024-01"}));
}

TEST(RebuildDatabaseFromFiles, EmptyOriginStillSetsAsideAndCreates) {
  BackupFolder folder;
  folder.prepared_database();
  insert_image_records(folder, 3);
  testing::LogCapture capture;
  ASSERT_TRUE(rebuild_database_from_files(folder.db(), folder.path(),
                                          list_month_files(folder.path()), ext4));
  EXPECT_EQ(set_aside_copies(folder.path()).size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "uploads.db-wal"));
  EXPECT_FALSE(fs::exists(folder / "uploads.db-shm"));
  EXPECT_TRUE(folder.files_rows().empty());
  EXPECT_EQ(capture.count("文件系统扫描: origin 共 0 个文件, 唯一 hash 0 个"), 1u);
  EXPECT_EQ(capture.count("文件系统重建完成：写入 0 条, 数据库共 0 条, 纯图片=0, 纯视频=0, "
                          "LivePhoto=0"),
            1u);
}

TEST(RebuildDatabaseFromFiles, FailedSetAsideWritesIntoTheDatabaseStillThere) {
  BackupFolder folder;
  folder.prepared_database();
  execute(folder.db(), "INSERT INTO files (id, video_time) VALUES ('A', 'kept')");
  folder.file("origin/2024-01/A.jpg");
  for (int i = 0; i < 2100; ++i) folder.file("origin/2024-01/n" + std::to_string(i) + ".jpg");
  // A non-empty folder under every name the set-aside copy could take blocks the rename.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (auto s = now - 1; s <= now + 30; ++s)
    folder.file("uploads.db.corrupt." + std::to_string(s) + "/keep");
  testing::LogCapture capture;

  ASSERT_TRUE(rebuild_database_from_files(folder.db(), folder.path(),
                                          list_month_files(folder.path()), ext4));

  const auto errors = capture.messages(log::Level::error, log::target::server);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("无法备份损坏的数据库: ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(" (os error 39)") || errors[0].ends_with(" (os error 21)"))
      << errors[0];
  // The failing row sits in the middle of a batch; every other row of that batch lands.
  EXPECT_EQ(
      capture.messages(log::Level::warn, log::target::server),
      std::vector<std::string>{"文件系统重建：写入记录失败 A: UNIQUE constraint failed: files.id"});
  EXPECT_EQ(query(folder.db(), "SELECT COUNT(*) FROM files")[0][0], "2101");
  EXPECT_EQ(query(folder.db(), "SELECT video_time FROM files WHERE id = 'A'")[0][0], "kept");
  EXPECT_EQ(capture.count("文件系统重建完成：写入 2100 条, 数据库共 2101 条, 纯图片=2101, "
                          "纯视频=0, LivePhoto=0"),
            1u);
}

TEST(RebuildDatabaseFromFiles, FailsWhenTheNewDatabaseCannotBeCreated) {
  BackupFolder folder;
  // A database path beneath a regular file can be neither moved nor created.
  testing::write_file(folder / "plain", "x");
  const auto db = folder / "plain" / "uploads.db";
  testing::LogCapture capture;
  EXPECT_FALSE(
      rebuild_database_from_files(db, folder.path(), list_month_files(folder.path()), ext4));
  EXPECT_EQ(
      capture.messages(log::Level::error, log::target::server),
      std::vector<std::string>{"文件系统重建：创建新数据库失败: Not a directory (os error 20)"});
}

// An ext4 volume whose syncs fail from the `first`-th on (counting file and folder syncs
// together).
platform::Calls failing_syncs_from(int first) {
  auto failing = [first, seen = std::make_shared<int>(0)] {
    return ++*seen >= first ? Status(fail(std::error_code(EIO, std::system_category()))) : Status{};
  };
  platform::Calls calls = on_volume("ext4");
  calls.sync = {[failing](int) { return failing(); },
                [failing](const fs::path&) { return failing(); }};
  return calls;
}

// The old database is not moved away while there is nowhere to build the new one.
TEST(RebuildDatabaseFromFiles, OldDatabaseStaysWhenTheNewOneCannotBeBegun) {
  BackupFolder folder;
  testing::write_file(folder.db(), "not a database");
  folder.file("origin/2024-05/A.jpg");
  testing::LogCapture capture;
  EXPECT_FALSE(rebuild_database_from_files(folder.db(), folder.path(),
                                           list_month_files(folder.path()), failing_syncs_from(1)));
  EXPECT_EQ(
      capture.messages(log::Level::error, log::target::server),
      std::vector<std::string>{"文件系统重建：创建新数据库失败: Input/output error (os error 5)"});
  EXPECT_EQ(testing::read_file(folder.db()), "not a database");
  EXPECT_TRUE(set_aside_copies(folder.path()).empty());
  EXPECT_FALSE(fs::exists(folder / tree::rebuild_file));
}

std::vector<std::string> rebuild_leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(tree::rebuild_file))
      names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// 2,500 stems, so that the rebuild writes three batches: 2,100 images and 400 live photos, each
// with its thumbnail. The database is a file that SQLite cannot read.
constexpr int image_sets = 2100, live_sets = 400;
const std::string damaged_database = "an old database, damaged";

void lay_out_damaged_folder(const BackupFolder& folder) {
  for (int i = 0; i < image_sets + live_sets; ++i) {
    const auto* month = i % 2 ? "2024-05" : "2024-06";
    folder.file(fmt::format("origin/{}/IMG_{}.HEIC", month, i));
    if (i >= image_sets) folder.file(fmt::format("origin/{}/IMG_{}.MOV", month, i));
    folder.file(fmt::format("compressed/{}/IMG_{}.JPG", month, i));
  }
  testing::write_file(folder.db(), damaged_database);
}

void expect_every_record_rebuilt(const BackupFolder& folder) {
  EXPECT_EQ(query(folder.db(), "PRAGMA integrity_check")[0][0], "ok");
  EXPECT_EQ(query(folder.db(),
                  "SELECT COUNT(*), SUM(origin_type = '3'), COUNT(compressed) FROM files")[0],
            (Row{std::to_string(image_sets + live_sets), std::to_string(live_sets),
                 std::to_string(image_sets + live_sets)}));
}

struct KillCase {
  RebuildStep step;
  int occurrence;  // the how-many-th time the step is reached
  bool rebuilt_at_next_start;
  const char* volume = "ext4";  // WAL journal, or on FAT the rollback journal
};

// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const KillCase& c, std::ostream* out) {
  *out << "step " << static_cast<int>(c.step) << ", time " << c.occurrence << " on " << c.volume;
}

class RebuildKilled : public ::testing::TestWithParam<KillCase> {};

// A rebuild in a child process dies by SIGKILL at one of its steps. The next service start then
// finds either the whole new database or a rebuild to do again, and does it in full, removing what
// the cut one left; the start after it has nothing more to do.
TEST_P(RebuildKilled, NextStartEndsWithEveryRecord) {
  const auto& c = GetParam();
  BackupFolder folder;
  lay_out_damaged_folder(folder);
  const auto volume = on_volume(c.volume);

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int reached = 0;
    (void)rebuild_database_from_files(folder.db(), folder.path(), list_month_files(folder.path()),
                                      volume, [&](RebuildStep step) {
                                        if (step == c.step && ++reached == c.occurrence)
                                          ::raise(SIGKILL);
                                      });
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "exit status " << status;
  if (c.rebuilt_at_next_start)
    EXPECT_TRUE(fs::exists(folder / tree::rebuild_file));
  else
    expect_every_record_rebuilt(folder);

  testing::LogCapture capture;
  ASSERT_TRUE(prepare_for_service(folder.path(), volume));
  EXPECT_EQ(capture.count("上次的数据库重建未完成，从文件系统重建数据库"),
            c.rebuilt_at_next_start ? 1u : 0u);
  EXPECT_EQ(capture.count("文件系统扫描: origin 共 2900 个文件, 唯一 hash 2500 个"),
            c.rebuilt_at_next_start ? 1u : 0u);
  expect_every_record_rebuilt(folder);
  EXPECT_TRUE(rebuild_leftovers(folder.path()).empty());
  // What the damaged database held is kept, whichever start moved it aside.
  const auto copies = set_aside_copies(folder.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(copies[0]), damaged_database);

  capture.clear();
  ASSERT_TRUE(prepare_for_service(folder.path(), volume));
  EXPECT_EQ(capture.count("文件系统扫描: origin 共 2900 个文件, 唯一 hash 2500 个"), 0u);
  EXPECT_EQ(set_aside_copies(folder.path()).size(), 1u);
  expect_every_record_rebuilt(folder);
}

INSTANTIATE_TEST_SUITE_P(Steps, RebuildKilled,
                         ::testing::Values(KillCase{RebuildStep::begun, 1, true},
                                           KillCase{RebuildStep::set_aside, 1, true},
                                           KillCase{RebuildStep::batch_written, 1, true},
                                           KillCase{RebuildStep::batch_written, 2, true},
                                           KillCase{RebuildStep::complete, 1, true},
                                           KillCase{RebuildStep::in_place, 1, false},
                                           KillCase{RebuildStep::batch_written, 2, true, "vfat"},
                                           KillCase{RebuildStep::complete, 1, true, "vfat"}));

// A new database whose name cannot be made to last is not taken; the start after it rebuilds.
TEST(RebuildDatabaseFromFiles, NewDatabaseIsNotTakenWhenItsRenameCannotBeSynced) {
  BackupFolder folder;
  lay_out_damaged_folder(folder);
  testing::LogCapture capture;
  // The begun file's two syncs pass; the new database's own sync before the rename fails.
  EXPECT_FALSE(rebuild_database_from_files(folder.db(), folder.path(),
                                           list_month_files(folder.path()), failing_syncs_from(3)));
  EXPECT_EQ(capture.messages(log::Level::error, log::target::server),
            std::vector<std::string>{
                "文件系统重建：新数据库未能替换 uploads.db: Input/output error (os error 5)"});
  EXPECT_EQ(capture.count("文件系统重建完成：写入 2500 条, 数据库共 2500 条, 纯图片=2100, "
                          "纯视频=0, LivePhoto=400"),
            0u);
  EXPECT_FALSE(fs::exists(folder.db()));

  ASSERT_TRUE(prepare_for_service(folder.path(), ext4));
  EXPECT_EQ(capture.count("上次的数据库重建未完成，从文件系统重建数据库"), 1u);
  EXPECT_EQ(capture.count("文件系统重建完成：写入 2500 条, 数据库共 2500 条, 纯图片=2100, "
                          "纯视频=0, LivePhoto=400"),
            1u);
  expect_every_record_rebuilt(folder);
  EXPECT_TRUE(rebuild_leftovers(folder.path()).empty());
}

// A journal whose database is gone would otherwise wait to be played back into the next rebuild.
TEST(CheckDatabaseIntegrity, JournalsOfAGoneRebuildAreRemoved) {
  BackupFolder folder;
  folder.prepared_database();
  for (const char* name :
       {"uploads.db.rebuilding-wal", "uploads.db.rebuilding-shm", "uploads.db.rebuilding-journal"})
    folder.file(name, "stale");
  testing::LogCapture capture;
  EXPECT_TRUE(
      check_database_integrity(folder.db(), folder.path(), list_month_files(folder.path()), ext4));
  EXPECT_TRUE(rebuild_leftovers(folder.path()).empty());
  EXPECT_TRUE(capture.messages(log::Level::warn, log::target::server).empty());
  EXPECT_TRUE(set_aside_copies(folder.path()).empty());
}

TEST(RebuildDatabaseFromFiles, JournalModeFollowsTheProbe) {
  BackupFolder folder;
  folder.file("origin/2024-05/A.jpg");
  ASSERT_TRUE(rebuild_database_from_files(folder.db(), folder.path(),
                                          list_month_files(folder.path()), on_volume("vfat")));
  EXPECT_EQ(query(folder.db(), "PRAGMA journal_mode")[0][0], "delete");
}

TEST(FileMtimeText, WholeSecondsOrNone) {
  BackupFolder folder;
  const auto f = folder.file("origin/2024-05/a.jpg");
  testing::set_mtime(f, 1700000123);
  EXPECT_EQ(file_mtime_text(folder / "origin", "2024-05", "a.jpg"), "1700000123");
  testing::set_mtime(folder.file("origin/top.jpg"), 0);
  EXPECT_EQ(file_mtime_text(folder / "origin", "", "top.jpg"), "0");
  EXPECT_EQ(file_mtime_text(folder / "origin", "2024-06", "a.jpg"), std::nullopt);
  testing::set_mtime(f, -10);
  EXPECT_EQ(file_mtime_text(folder / "origin", "2024-05", "a.jpg"), std::nullopt);
  fs::create_symlink(f, folder / "origin/2024-05/link.jpg");
  testing::set_mtime(f, 1600000000);
  EXPECT_EQ(file_mtime_text(folder / "origin", "2024-05", "link.jpg"), "1600000000");
}

}  // namespace
}  // namespace fennimo::store
