#include "store/integrity.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "folder_fixture.hpp"
#include "server/file_names.hpp"
#include "store/preparation.hpp"
#include "support/log_capture.hpp"
#include "support/unprivileged.hpp"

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

std::vector<std::string> rebuild_leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(tree::rebuild_file))
      names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// What a damaged database file holds: SQLite cannot read it.
const std::string damaged_database_bytes = "an old database, damaged";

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

// The start lists the month folders once and hands that in: the count and the rebuild read it,
// not the disk.
TEST(CheckDatabaseIntegrity, CountsAndRebuildsFromTheListingItIsHanded) {
  BackupFolder folder;
  folder.prepared_database();
  FolderListing listing;
  for (int i = 0; i < 101; ++i) listing.origin.push_back({"2024-01", fmt::format("f{}.jpg", i)});
  listing.compressed.push_back({"2024-01", "f7.jpg"});
  testing::LogCapture capture;
  EXPECT_TRUE(check_database_integrity(folder.db(), folder.path(), listing, ext4));
  EXPECT_EQ(capture.count("record_count_suspect: DB 记录=0, 磁盘文件=101, 差距过大（阈值=0），"
                          "建议文件系统重建"),
            1u);
  EXPECT_EQ(query(folder.db(), "SELECT COUNT(*), COUNT(compressed), MAX(compressed) FROM files")[0],
            (Row{"101", "1", "f7.jpg"}));
}

// One list says what a backup folder keeps: whatever the upload accepts, a rebuild records, and
// nothing else.
TEST(RebuildDatabaseFromFiles, RecordsExactlyWhatTheUploadAccepts) {
  const std::vector<std::string> extensions{
      "jpg",  "JPG", "jpeg", "png", "gif", "bmp",   "tif", "tiff", "heic",          "HEIC", "heif",
      "webp", "mov", "MOV",  "mp4", "m4v", "avi",   "mkv", "3gp",  "hevc",          "txt",  "aae",
      "dng",  "jpe", "mpg",  "m4a", "3g2", "heics", "jp",  "webm", "M\xE2\x84\xAAV"};
  BackupFolder folder;
  for (std::size_t i = 0; i < extensions.size(); ++i)
    folder.file(fmt::format("origin/2024-05/f{}.{}", i, extensions[i]));
  ASSERT_TRUE(rebuild_database_from_files(folder.db(), folder.path(),
                                          list_month_files(folder.path()), ext4));
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    const auto name = fmt::format("f{}.{}", i, extensions[i]);
    const auto recorded =
        query(folder.db(), "SELECT COUNT(*) FROM files WHERE id = 'f" + std::to_string(i) + "'");
    EXPECT_EQ(recorded[0][0] == "1", server::is_allowed_media_extension(name)) << name;
  }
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
                "journal_mode: wal", "无法备份损坏的数据库: No such file or directory (os error 2)",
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
                      // A thumbnail of another month folder belongs to another set.
                      ThumbnailCase{{"compressed/2024-01/X.jpg"}, std::nullopt},
                      ThumbnailCase{{"compressed/2024-01/X.JPG", "X.png"}, "X.JPG"},
                      ThumbnailCase{{"compressed/X.jpg"}, std::nullopt}));

// Each month folder's files of a stem are a set of their own: the last month folder keeps the
// stem as id, the others are told apart by their folder.
TEST(RebuildDatabaseFromFiles, AStemInSeveralMonthFoldersGivesEachFolderItsOwnRecord) {
  BackupFolder folder;
  testing::set_mtime(folder.file("origin/2024-01/S.HEIC"), 1704100000);
  testing::set_mtime(folder.file("origin/2024-02/S.MOV"), 1706800000);
  testing::set_mtime(folder.file("origin/2023-12/S.HEIC"), 1701400000);
  testing::set_mtime(folder.file("origin/2023-12/S.MOV"), 1701400001);
  folder.file("compressed/2024-01/S.JPG");
  folder.file("compressed/2023-12/S.jpg");
  testing::LogCapture capture;
  ASSERT_TRUE(rebuild_database_from_files(folder.db(), folder.path(),
                                          list_month_files(folder.path()), ext4));
  EXPECT_EQ(
      folder.files_rows("id, origin_type, image_path, video_path, compressed, file_date, subdir"),
      (std::vector<Row>{
          {"S", "2", std::nullopt, "S.MOV", std::nullopt, "1706800000", "2024-02"},
          {"S/2023-12", "3", "S.HEIC", "S.MOV", "S.jpg", "1701400000", "2023-12"},
          {"S/2024-01", "1", "S.HEIC", std::nullopt, "S.JPG", "1704100000", "2024-01"}}));
  EXPECT_EQ(capture.count("文件系统扫描: origin 共 4 个文件, 唯一 hash 3 个"), 1u);
  EXPECT_EQ(capture.count("文件系统重建完成：写入 3 条, 数据库共 3 条, 纯图片=1, 纯视频=1, "
                          "LivePhoto=1"),
            1u);
}

// Two phones' sets with the same names in two months, and the database lost: the start rebuilds
// a record for each, each naming its own month's files, and its consistency check keeps them all.
TEST(CheckDatabaseIntegrity, SameNamesInTwoMonthsKeepARecordEachThroughTheStart) {
  BackupFolder folder;
  folder.file("origin/2024-07/IMG_0001.JPG", "phone 1 image");
  folder.file("compressed/2024-07/IMG_0001.JPG", "phone 1 thumbnail");
  folder.file("origin/2024-06/IMG_0001.JPG", "phone 2 image");
  folder.file("compressed/2024-06/IMG_0001.JPG", "phone 2 thumbnail");
  folder.file("origin/2024-06/IMG_0006.HEIC", "phone 2 live image");
  folder.file("origin/2024-06/IMG_0006.MOV", "phone 2 live video");
  folder.file("compressed/2024-06/IMG_0006.JPG", "phone 2 live thumbnail");
  testing::write_file(folder.db(), damaged_database_bytes);
  testing::LogCapture capture;

  ASSERT_TRUE(prepare_for_service(folder.path(), ext4));

  EXPECT_EQ(folder.files_rows("id, origin_type, image_path, video_path, compressed, subdir"),
            (std::vector<Row>{
                {"IMG_0001", "1", "IMG_0001.JPG", std::nullopt, "IMG_0001.JPG", "2024-07"},
                {"IMG_0001/2024-06", "1", "IMG_0001.JPG", std::nullopt, "IMG_0001.JPG", "2024-06"},
                {"IMG_0006", "3", "IMG_0006.HEIC", "IMG_0006.MOV", "IMG_0006.JPG", "2024-06"}}));
  EXPECT_EQ(capture.messages(log::Level::info, log::target::consistency),
            std::vector<std::string>{
                "数据一致性检查完成，保留 3 条记录，删除 0 条不完整记录（文件未删除）"});
  EXPECT_EQ(lookup_subdir(folder.db(), "IMG_0006.HEIC"), "2024-06");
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

// A database that cannot be moved aside stays the database, with every row and its journal, and
// the records written beside it are thrown away: the next start tries again.
TEST(RebuildDatabaseFromFiles, ADatabaseThatCannotBeSetAsideStaysAndTheRebuildIsNotTaken) {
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
  // A connection kept open holds the old database's write-ahead log where it is.
  auto holder = open_connection(folder.db());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(run(holder->get(), "INSERT INTO files (id) VALUES ('only in the log')"));
  testing::LogCapture capture;

  EXPECT_FALSE(rebuild_database_from_files(folder.db(), folder.path(),
                                           list_month_files(folder.path()), ext4));

  const auto errors = capture.messages(log::Level::error, log::target::server);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("无法备份损坏的数据库: ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(" (os error 39)") || errors[0].ends_with(" (os error 21)"))
      << errors[0];
  EXPECT_TRUE(capture.messages(log::Level::warn, log::target::server).empty());
  EXPECT_EQ(capture.count("文件系统重建完成：写入 2101 条, 数据库共 2101 条, 纯图片=2101, "
                          "纯视频=0, LivePhoto=0"),
            0u);
  EXPECT_TRUE(rebuild_leftovers(folder.path()).empty());
  EXPECT_TRUE(fs::exists(folder / "uploads.db-wal"));
  holder->reset();
  EXPECT_EQ(folder.files_rows("id, video_time"),
            (std::vector<Row>{{"A", "kept"}, {"only in the log", std::nullopt}}));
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

// 2,500 stems, so that the rebuild writes three batches: 2,100 images and 400 live photos, each
// with its thumbnail. The database is a file that SQLite cannot read.
constexpr int image_sets = 2100, live_sets = 400;

void lay_out_damaged_folder(const BackupFolder& folder) {
  for (int i = 0; i < image_sets + live_sets; ++i) {
    const auto* month = i % 2 ? "2024-05" : "2024-06";
    folder.file(fmt::format("origin/{}/IMG_{}.HEIC", month, i));
    if (i >= image_sets) folder.file(fmt::format("origin/{}/IMG_{}.MOV", month, i));
    folder.file(fmt::format("compressed/{}/IMG_{}.JPG", month, i));
  }
  testing::write_file(folder.db(), damaged_database_bytes);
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
  bool old_under_its_name;      // the damaged database still uploads.db after the kill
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
  if (c.old_under_its_name)
    EXPECT_EQ(testing::read_file(folder.db()), damaged_database_bytes);
  else
    EXPECT_TRUE(set_aside_copies(folder.path()).size() == 1u);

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
  EXPECT_EQ(testing::read_file(copies[0]), damaged_database_bytes);

  capture.clear();
  ASSERT_TRUE(prepare_for_service(folder.path(), volume));
  EXPECT_EQ(capture.count("文件系统扫描: origin 共 2900 个文件, 唯一 hash 2500 个"), 0u);
  EXPECT_EQ(set_aside_copies(folder.path()).size(), 1u);
  expect_every_record_rebuilt(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RebuildKilled,
    ::testing::Values(KillCase{RebuildStep::begun, 1, true, true},
                      KillCase{RebuildStep::schema_made, 1, true, true},
                      KillCase{RebuildStep::batch_written, 1, true, true},
                      KillCase{RebuildStep::batch_written, 2, true, true},
                      KillCase{RebuildStep::complete, 1, true, true},
                      KillCase{RebuildStep::set_aside, 1, true, false},
                      KillCase{RebuildStep::in_place, 1, false, false},
                      KillCase{RebuildStep::batch_written, 2, true, true, "vfat"},
                      KillCase{RebuildStep::complete, 1, true, true, "vfat"},
                      KillCase{RebuildStep::set_aside, 1, true, false, "vfat"}));

struct SyncFailureCase {
  int first_failing;  // counting the syncs of files and folders together
  bool old_under_its_name;
};

// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const SyncFailureCase& c, std::ostream* out) {
  *out << "syncs failing from the " << c.first_failing << "th";
}

class RebuildSyncFails : public ::testing::TestWithParam<SyncFailureCase> {};

// A new database that cannot be made to last is not taken. Before the old database is set aside
// it stays as it was and the new file goes; after, uploads.db.rebuilding stays. Either way the
// start after it rebuilds in full.
TEST_P(RebuildSyncFails, NewDatabaseIsNotTakenAndTheNextStartRebuilds) {
  const auto& c = GetParam();
  BackupFolder folder;
  lay_out_damaged_folder(folder);
  testing::LogCapture capture;
  // The begun file's two syncs come first; then the new database's own, and the folder's after
  // the old one is set aside.
  EXPECT_FALSE(rebuild_database_from_files(folder.db(), folder.path(),
                                           list_month_files(folder.path()),
                                           failing_syncs_from(c.first_failing)));
  EXPECT_EQ(capture.messages(log::Level::error, log::target::server),
            std::vector<std::string>{
                "文件系统重建：新数据库未能替换 uploads.db: Input/output error (os error 5)"});
  EXPECT_EQ(capture.count("文件系统重建完成：写入 2500 条, 数据库共 2500 条, 纯图片=2100, "
                          "纯视频=0, LivePhoto=400"),
            0u);
  if (c.old_under_its_name) {
    EXPECT_EQ(testing::read_file(folder.db()), damaged_database_bytes);
    EXPECT_TRUE(rebuild_leftovers(folder.path()).empty());
  } else {
    EXPECT_FALSE(fs::exists(folder.db()));
    EXPECT_TRUE(fs::exists(folder / tree::rebuild_file));
  }

  capture.clear();
  ASSERT_TRUE(prepare_for_service(folder.path(), ext4));
  EXPECT_EQ(capture.count("上次的数据库重建未完成，从文件系统重建数据库"),
            c.old_under_its_name ? 0u : 1u);
  EXPECT_EQ(capture.count("文件系统重建完成：写入 2500 条, 数据库共 2500 条, 纯图片=2100, "
                          "纯视频=0, LivePhoto=400"),
            1u);
  expect_every_record_rebuilt(folder);
  EXPECT_TRUE(rebuild_leftovers(folder.path()).empty());
  const auto copies = set_aside_copies(folder.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(copies[0]), damaged_database_bytes);
}

INSTANTIATE_TEST_SUITE_P(Syncs, RebuildSyncFails,
                         ::testing::Values(SyncFailureCase{3, true}, SyncFailureCase{4, false}));

// A fault put into the new database once its tables are made, so that records fail to be written.
struct WriteFaultCase {
  std::string name;
  std::function<void(const fs::path& new_database)> fault;
  bool unprivileged;  // the fault is a file mode, which binds no privileged process
  std::vector<std::string> errors;
  std::size_t failed_records;
};

// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const WriteFaultCase& c, std::ostream* out) {
  *out << c.name;
}

class RebuildWritesFail : public ::testing::TestWithParam<WriteFaultCase> {};

// One record that cannot be written, or all of them: the new database is thrown away, the old
// one stays under its name as it was, one error says why, and the next start tries again.
TEST_P(RebuildWritesFail, RebuildIsNotTakenAndTheOldDatabaseStays) {
  const auto& c = GetParam();
  BackupFolder folder;
  lay_out_damaged_folder(folder);
  const auto listing = list_month_files(folder.path());
  auto attempt = [&] {
    testing::LogCapture capture;
    EXPECT_FALSE(rebuild_database_from_files(folder.db(), folder.path(), listing, ext4,
                                             [&](RebuildStep step) {
                                               if (step == RebuildStep::schema_made)
                                                 c.fault(folder / tree::rebuild_file);
                                             }));
    EXPECT_EQ(capture.messages(log::Level::error, log::target::server), c.errors);
    EXPECT_EQ(capture.messages(log::Level::warn, log::target::server).size(), c.failed_records);
    EXPECT_EQ(capture.count("文件系统重建完成：写入 0 条, 数据库共 0 条, 纯图片=0, 纯视频=0, "
                            "LivePhoto=0"),
              0u);
    EXPECT_EQ(testing::read_file(folder.db()), damaged_database_bytes);
    EXPECT_TRUE(set_aside_copies(folder.path()).empty());
    EXPECT_TRUE(rebuild_leftovers(folder.path()).empty());
  };
  if (c.unprivileged) {
    const auto ran = testing::in_unprivileged_child(folder.path(), attempt);
    EXPECT_TRUE(ran);
  } else {
    attempt();
  }

  testing::LogCapture capture;
  ASSERT_TRUE(prepare_for_service(folder.path(), ext4));
  EXPECT_EQ(capture.count("无法打开数据库（file is not a database），从文件系统重建数据库"), 1u);
  expect_every_record_rebuilt(folder);
  const auto copies = set_aside_copies(folder.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(copies[0]), damaged_database_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RebuildWritesFail,
    ::testing::Values(
        WriteFaultCase{
            "ARecordIsThereAlready",
            [](const fs::path& db) { execute(db, "INSERT INTO files (id) VALUES ('IMG_7')"); },
            false,
            {"文件系统重建：1 条记录写入失败（共 2500 条），保留原数据库: UNIQUE "
             "constraint failed: files.id"},
            1},
        // SQLite then opens the file read-only, and says so only at the first write.
        WriteFaultCase{"TheFileOpensReadOnly",
                       [](const fs::path& db) { ASSERT_EQ(::chmod(db.c_str(), 0444), 0); },
                       true,
                       {"文件系统重建：2500 条记录写入失败（共 2500 条），保留原数据库: attempt "
                        "to write a readonly database"},
                       2500}),
    [](const ::testing::TestParamInfo<WriteFaultCase>& row) { return row.param.name; });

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
