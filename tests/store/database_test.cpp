/*
 * Checks the database layer against real SQLite files in temporary folders. open_database creates
 * or upgrades the files and staging tables and picks the journal mode from the volume's file
 * system. lookup_subdir finds a record's month folder by any of its three file names, and
 * open_connection applies per-connection settings. The volume is faked either through on_volume or
 * through mount-table and udev files handed to volume_fs_name_from. Results are read back with
 * query, so each test inspects the file as another connection would see it. Tests that need a
 * read-only file run in an unprivileged child, because a privileged process is not held back by
 * file modes.
 */
#include "store/database.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/volume.hpp"
#include "store/folder_tree.hpp"
#include "support/log_capture.hpp"
#include "support/platform_calls.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace fennimo::store {
namespace {

using testing::query;
using testing::Row;

using testing::on_volume;

std::vector<std::string> column_names(const std::filesystem::path& db, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : query(db, "SELECT name FROM pragma_table_info('" + table + "')"))
    names.push_back(*row[0]);
  return names;
}

TEST(OpenDatabase, CreatesBothTablesInAMissingFile) {
  testing::TempDir dir;
  const auto db = tree::database_path(dir.path());
  ASSERT_TRUE(open_database(db, on_volume("ext4")));
  EXPECT_EQ(
      column_names(db, "files"),
      (std::vector<std::string>{"id", "origin_type", "image_path", "video_path", "video_time",
                                "compressed", "created_at", "updated_at", "file_date", "subdir"}));
  EXPECT_EQ(column_names(db, "staging"),
            (std::vector<std::string>{"id", "origin_type", "image_name", "video_name",
                                      "compressed_name", "video_time", "file_date", "updated_at"}));
  // WAL mode is stored in the database file itself, so a separate connection opened by query still
  // reports it after open_database has returned.
  EXPECT_EQ(query(db, "PRAGMA journal_mode")[0][0], "wal");
}

TEST(OpenDatabase, UpgradesAnOldFilesTableKeepingItsRows) {
  testing::TempDir dir;
  const auto db = tree::database_path(dir.path());
  testing::execute(db,
                   "CREATE TABLE files (id TEXT PRIMARY KEY, origin_type TEXT, image_path TEXT, "
                   "video_path TEXT, video_time TEXT, compressed TEXT, created_at TIMESTAMP "
                   "DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
                   "INSERT INTO files (id, origin_type, image_path) VALUES ('a', '1', 'a.jpg');");
  ASSERT_TRUE(open_database(db, on_volume("ext4")));
  const auto names = column_names(db, "files");
  // The eight columns of the older layout keep their places and file_date and subdir are appended
  // as columns 9 and 10. The old row survives with NULL in both, so the table is altered rather
  // than recreated.
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names[8], "file_date");
  EXPECT_EQ(names[9], "subdir");
  EXPECT_EQ(query(db, "SELECT id, image_path, file_date, subdir FROM files"),
            (std::vector<Row>{{"a", "a.jpg", std::nullopt, std::nullopt}}));
}

TEST(OpenDatabase, SecondRunOnACurrentDatabaseChangesNothing) {
  testing::TempDir dir;
  const auto db = tree::database_path(dir.path());
  ASSERT_TRUE(open_database(db, on_volume("ext4")));
  // A row written between the two opens must come through the second open untouched, and the
  // second open must find both added columns already present.
  testing::execute(db, "INSERT INTO files (id, subdir) VALUES ('x', '2024-05')");
  ASSERT_TRUE(open_database(db, on_volume("ext4")));
  EXPECT_EQ(column_names(db, "files").size(), 10u);
  EXPECT_EQ(query(db, "SELECT id, subdir FROM files"), (std::vector<Row>{{"x", "2024-05"}}));
}

// A files table of an older version, with the other table and the indexes of today, in a file
// that cannot be written: the columns cannot be added, and a database without them fails every
// write of a record.
TEST(OpenDatabase, FailsWhenAMissingColumnCannotBeAdded) {
  testing::TempDir dir;
  const auto db = tree::database_path(dir.path());
  // The vfat open prepares a current database in the DELETE journal mode before one of its columns
  // is taken away.
  ASSERT_TRUE(open_database(db, on_volume("vfat")));
  // Dropping subdir leaves a files table one column short while the staging table and indexes stay
  // current. The row with a file_date shows that the failed open keeps the data.
  testing::execute(db,
                   "ALTER TABLE files DROP COLUMN subdir;"
                   "INSERT INTO files (id, file_date) VALUES ('a', '1700000000');");
  // The chmod only binds a process without privilege, so the read-only open runs in such a child,
  // and the assertions inside only count when ran is true.
  const auto ran = testing::in_unprivileged_child(dir.path(), [&] {
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    const auto result = open_database(db, on_volume("vfat"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "attempt to write a readonly database");
  });
  EXPECT_TRUE(ran);
  // Back in the parent, the row is unchanged by the upgrade that could not be written.
  EXPECT_EQ(query(db, "SELECT id, file_date FROM files"), (std::vector<Row>{{"a", "1700000000"}}));
}

// Holds one reported file-system name, the server-target log records open_database must emit in
// that order, and the journal_mode SQLite reports afterwards. std::nullopt means no name is
// reported at all.
struct JournalCase {
  std::optional<std::string> fs_name;
  std::vector<std::pair<log::Level, std::string>> records;
  std::string mode;
};

class JournalMode : public ::testing::TestWithParam<JournalCase> {};

TEST_P(JournalMode, FollowsTheVolumeFileSystem) {
  const auto& c = GetParam();
  testing::TempDir dir;
  const auto db = tree::database_path(dir.path());
  testing::LogCapture capture;
  ASSERT_TRUE(open_database(db, on_volume(c.fs_name)));
  std::vector<std::pair<log::Level, std::string>> seen;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.target, log::target::server);
    seen.emplace_back(r.level, r.message);
  }
  // The records are compared as a whole list, so an extra, missing or reordered record fails the
  // case.
  EXPECT_EQ(seen, c.records);
  EXPECT_EQ(query(db, "PRAGMA journal_mode")[0][0], c.mode);
}

// The warning is logged at warn level for each FAT-family case. VolumeType counts it to tell which
// branch was taken.
const std::string fat_warning =
    "检测到 ExFAT/FAT 文件系统，SQLite 将使用 DELETE 日志模式 + EXTRA 同步。"
    "强烈建议将备份目录放在 APFS 或 HFS+ 格式的磁盘上。";

// The three FAT spellings, including the mixed-case exFAT, switch to DELETE with EXTRA synchronous
// and log three records. ext4 and an unreported file system keep WAL with a single info record.
INSTANTIATE_TEST_SUITE_P(
    Volumes, JournalMode,
    ::testing::Values(JournalCase{"vfat",
                                  {{log::Level::warn, fat_warning},
                                   {log::Level::info, "journal_mode 已设为: delete"},
                                   {log::Level::info, "synchronous 已设为 EXTRA (最安全)"}},
                                  "delete"},
                      JournalCase{"exFAT",
                                  {{log::Level::warn, fat_warning},
                                   {log::Level::info, "journal_mode 已设为: delete"},
                                   {log::Level::info, "synchronous 已设为 EXTRA (最安全)"}},
                                  "delete"},
                      JournalCase{"msdos",
                                  {{log::Level::warn, fat_warning},
                                   {log::Level::info, "journal_mode 已设为: delete"},
                                   {log::Level::info, "synchronous 已设为 EXTRA (最安全)"}},
                                  "delete"},
                      JournalCase{"ext4", {{log::Level::info, "journal_mode: wal"}}, "wal"},
                      JournalCase{std::nullopt, {{log::Level::info, "journal_mode: wal"}}, "wal"}));

// The decision made from a mount table and a udev database laid out as the system keeps them.
struct VolumeCase {
  // The file-system type written into the mount line for the backup folder.
  std::string mount_type;
  std::optional<std::string> udev_record;  // the record of the mount's device, b8:49
  // The journal_mode SQLite must report after the open.
  std::string mode;
};

// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const VolumeCase& c, std::ostream* out) {
  *out << c.mount_type << " / " << c.udev_record.value_or("(no record)");
}

class VolumeType : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeType, DecidesTheJournalMode) {
  const auto& c = GetParam();
  testing::TempDir dir;
  const auto folder = dir / "backup";
  std::filesystem::create_directories(folder);
  const auto udev = dir / "udev";
  std::filesystem::create_directories(udev);
  // Symlinks in the temporary path are resolved, because the mount line has to name the real path
  // for the folder to match it.
  const auto canonical = std::filesystem::canonical(folder).string();
  // The root is listed on ext4 and a second mount sits at the folder's canonical path. The
  // decision can only follow mount_type if the folder's own, deeper mount wins over the root.
  testing::write_file(dir / "mountinfo",
                      "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
                      "40 22 8:49 / " +
                          canonical + " rw,nosuid - " + c.mount_type +
                          " /dev/sdd1 rw,user_id=0,group_id=0,allow_other,blksize=4096\n");
  // The neighbouring device 8:48 always has an ext4 record. A fuseblk case expecting delete would
  // fail if the lookup read that file instead of b8:49, the file named after the mount's 8:49.
  testing::write_file(udev / "b8:48", "E:ID_FS_TYPE=ext4\n");
  if (c.udev_record) testing::write_file(udev / "b8:49", *c.udev_record);
  const platform::VolumeTables tables{dir / "mountinfo", udev};

  const auto db = tree::database_path(folder);
  testing::LogCapture capture;
  platform::Calls calls = platform::system_calls();
  // Every other platform call stays real. Only the file-system lookup is redirected to the two
  // files written above.
  calls.volume_fs_name = [&](const std::filesystem::path& p) {
    return platform::volume_fs_name_from(p, tables);
  };
  ASSERT_TRUE(open_database(db, calls));
  EXPECT_EQ(query(db, "PRAGMA journal_mode")[0][0], c.mode);
  // The FAT warning appears exactly once when DELETE was chosen and never with WAL.
  EXPECT_EQ(capture.count(fat_warning), c.mode == "delete" ? 1u : 0u);
}

// Builds a udev record in its line-per-field layout with ID_FS_TYPE set to type, among lines of
// other kinds, so that only that key can decide.
std::string udev_record_of(std::string_view type) {
  return "S:disk/by-uuid/1234-ABCD\nW:12\nI:5123456\nE:ID_FS_UUID=1234-ABCD\nE:ID_FS_TYPE=" +
         std::string(type) + "\nE:ID_FS_USAGE=filesystem\nG:systemd\n";
}

// A FAT type in the mount table decides on its own. fuseblk defers to the record's ID_FS_TYPE and
// keeps WAL for ntfs, for no record and for a record without that key. An ext4 mount ignores a
// record that names exfat.
INSTANTIATE_TEST_SUITE_P(MountTable, VolumeType,
                         ::testing::Values(VolumeCase{"msdos", std::nullopt, "delete"},
                                           VolumeCase{"vfat", std::nullopt, "delete"},
                                           VolumeCase{"exfat", std::nullopt, "delete"},
                                           VolumeCase{"fuseblk", udev_record_of("exfat"), "delete"},
                                           VolumeCase{"fuseblk", udev_record_of("vfat"), "delete"},
                                           VolumeCase{"fuseblk", udev_record_of("msdos"), "delete"},
                                           VolumeCase{"fuseblk", udev_record_of("ntfs"), "wal"},
                                           VolumeCase{"fuseblk", std::nullopt, "wal"},
                                           VolumeCase{"fuseblk", "E:ID_FS_USAGE=filesystem\n",
                                                      "wal"},
                                           VolumeCase{"ext4", udev_record_of("exfat"), "wal"}));

TEST(OpenDatabase, FailsWhenTheFileIsNotADatabase) {
  testing::TempDir dir;
  const auto db = tree::database_path(dir.path());
  // Four pages of 'x' carry no SQLite header, so the open reports SQLite's error instead of
  // treating the file as a new database.
  testing::write_file(db, std::string(4096, 'x'));
  const auto result = open_database(db, on_volume("ext4"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "file is not a database");
}

class LookupSubdir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_database(db_, on_volume("ext4")));
    // Record a has all three names in 2024-05, b has subdir NULL and c has an empty subdir, so
    // NULL and empty can be told apart.
    testing::execute(db_,
                     "INSERT INTO files (id, origin_type, image_path, video_path, compressed, "
                     "subdir) VALUES ('a', '3', 'A.HEIC', 'A.MOV', 'A.JPG', '2024-05'),"
                     "('b', '1', 'B.HEIC', NULL, 'B.JPG', NULL),"
                     "('c', '1', 'C.HEIC', NULL, 'C.JPG', '')");
  }
  testing::TempDir dir_;
  std::filesystem::path db_ = tree::database_path(dir_.path());
};

// Each of image_path, video_path and compressed leads to the same record.
TEST_F(LookupSubdir, AnswersByAnyOfTheThreeNameColumns) {
  EXPECT_EQ(lookup_subdir(db_, "A.HEIC"), "2024-05");
  EXPECT_EQ(lookup_subdir(db_, "A.MOV"), "2024-05");
  EXPECT_EQ(lookup_subdir(db_, "A.JPG"), "2024-05");
}

// A NULL subdir gives no value while an empty one gives the empty string. Names match exactly, so
// the lower-case a.heic finds nothing.
TEST_F(LookupSubdir, NoneForNullUnknownOrOtherCapitals) {
  EXPECT_EQ(lookup_subdir(db_, "B.HEIC"), std::nullopt);
  EXPECT_EQ(lookup_subdir(db_, "a.heic"), std::nullopt);
  EXPECT_EQ(lookup_subdir(db_, "nothing.jpg"), std::nullopt);
  EXPECT_EQ(lookup_subdir(db_, "C.HEIC"), "");
}

TEST(LookupSubdirMissing, NoneAndLeavesAnEmptyDatabaseFile) {
  testing::TempDir dir;
  const auto db = tree::database_path(dir.path());
  // A lookup in a missing file returns none instead of failing. It leaves behind a database file
  // without tables, which the next two lines check.
  EXPECT_EQ(lookup_subdir(db, "A.JPG"), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(db));
  EXPECT_TRUE(query(db, "SELECT name FROM sqlite_master").empty());
}

TEST(OpenConnection, AppliesTheConnectionSettings) {
  testing::TempDir dir;
  auto db = open_connection(tree::database_path(dir.path()));
  ASSERT_TRUE(db);
  EXPECT_EQ(query_int64(db->get(), "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(query_int64(db->get(), "PRAGMA foreign_keys"), 1);
}

// While the database file is read-only, SQLite makes its -wal and -shm with the file's mode.
// Once the file is writable again, the next connection writes, without a restart.
TEST(OpenConnection, WritesAgainOnceTheDatabaseFileIsWritable) {
  testing::TempDir dir;
  const auto db = tree::database_path(dir.path());
  ASSERT_TRUE(open_database(db, on_volume("ext4")));
  // Gives the permission bits of a companion file, or 0 when it does not exist.
  auto companion_mode = [&](std::string_view suffix) {
    struct stat info {};
    return ::stat((db.string() + std::string(suffix)).c_str(), &info) == 0 ? info.st_mode & 0777
                                                                           : 0u;
  };
  const auto ran = testing::in_unprivileged_child(dir.path(), [&] {
    // Each insert opens its own connection, so every attempt meets the file's mode as it is at
    // that moment.
    auto insert = [&](std::string_view id) -> Status {
      auto connection = open_connection(db);
      if (!connection) return std::unexpected(connection.error());
      return run(connection->get(), "INSERT INTO files (id) VALUES (?1)", id);
    };
    ASSERT_TRUE(insert("before"));
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    const auto refused = insert("while read-only");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "attempt to write a readonly database");
    EXPECT_EQ(companion_mode("-shm"), 0444u);
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    // Once the mode is 0644 again, a new connection in the same process writes successfully.
    const auto written = insert("after");
    EXPECT_TRUE(written) << written.error().message;
  });
  EXPECT_TRUE(ran);
  // Only the two accepted inserts are stored, read back sorted by id.
  EXPECT_EQ(query(db, "SELECT id FROM files ORDER BY id"),
            (std::vector<Row>{{"after"}, {"before"}}));
}

TEST(OpenConnection, RefusesAPathWithANul) {
  const std::string name("a\0b", 3);
  // The name holds an embedded NUL, which a C string handed to SQLite cannot carry, and the open
  // must report failure.
  EXPECT_FALSE(open_connection(std::filesystem::path(name)));
}

}  // namespace
}  // namespace fennimo::store
