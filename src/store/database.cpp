#include "store/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/unique_fd.hpp"
#include "store/folder_tree.hpp"

namespace fennimo::store {
namespace {

constexpr const char* create_files_sql =
    "CREATE TABLE IF NOT EXISTS files (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    origin_type TEXT,\n"
    "    image_path TEXT,\n"
    "    video_path TEXT,\n"
    "    video_time TEXT,\n"
    "    compressed TEXT,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

constexpr const char* create_staging_sql =
    "CREATE TABLE IF NOT EXISTS staging (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    origin_type TEXT,\n"
    "    image_name TEXT,\n"
    "    video_name TEXT,\n"
    "    compressed_name TEXT,\n"
    "    video_time TEXT,\n"
    "    file_date TEXT,\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

bool is_fat_volume(const std::string& fs_name) {
  const std::string lower = ascii_lower(fs_name);
  // "msdos" is the kernel's plain FAT driver; vfat and exfat say so in their names.
  return lower.find("fat") != std::string::npos || lower == "msdos";
}

// Runs a journal-mode PRAGMA and reads the mode now in force.
Result<std::string> set_journal_mode(sqlite3* db, std::string_view pragma) {
  auto statement = query_one(db, pragma);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0));
  return std::string(text != nullptr ? text : "");
}

// Adds a column that a files table of an older version lacks. The ALTER fails on every database
// that has the column already, which is the normal case; a failure that leaves it missing is
// the error, since every write of a record names it.
Status add_files_column(sqlite3* db, std::string_view column, const char* alter_sql) {
  auto added = exec(db, alter_sql);
  if (added) return added;
  auto present =
      query_one(db, "SELECT COUNT(*) FROM pragma_table_info('files') WHERE name = ?1", column);
  if (present && column_int64(present->get(), 0).value_or(0) == 1) return {};
  return added;
}

// SQLite makes a database's -wal and -shm with the mode of the database file. Made while that
// file was read-only, they stay read-only once it is writable again, and every connection then
// opens them read-only and cannot write. A companion that we cannot write beside a database file
// that we can takes the file's permission bits. Nothing is removed: another connection may be
// using the companion.
void match_companion_modes(const std::filesystem::path& db_path) {
  struct stat db_info {};
  if (::stat(db_path.c_str(), &db_info) != 0 || !S_ISREG(db_info.st_mode)) return;
  if (::faccessat(AT_FDCWD, db_path.c_str(), W_OK, AT_EACCESS) != 0) return;
  for (const std::string_view suffix : {tree::wal_suffix, tree::shm_suffix}) {
    auto path = db_path;
    path += suffix;
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES) continue;
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    (void)::fchmod(fd.get(), db_info.st_mode & 0777);
  }
}

}  // namespace

Result<Connection> open_connection(const std::filesystem::path& db_path) {
  match_companion_modes(db_path);
  auto db = open_plain(db_path);
  if (!db) return db;
  if (sqlite3_busy_timeout(db->get(), busy_timeout_ms) != SQLITE_OK)
    return std::unexpected(sqlite_error(db->get()));
  if (auto ok = exec(db->get(), "PRAGMA synchronous = FULL;\nPRAGMA foreign_keys = ON;"); !ok)
    return std::unexpected(std::move(ok.error()));
  return db;
}

Status open_database(const std::filesystem::path& db_path, const platform::Calls& calls) {
  auto db = open_connection(db_path);
  if (!db) return std::unexpected(std::move(db.error()));

  const auto volume =
      calls.volume_fs_name(db_path.parent_path().empty() ? "." : db_path.parent_path());
  if (volume && is_fat_volume(*volume)) {
    log::warn(log::target::server,
              "检测到 ExFAT/FAT 文件系统，SQLite 将使用 DELETE 日志模式 + EXTRA 同步。"
              "强烈建议将备份目录放在 APFS 或 HFS+ 格式的磁盘上。");
    auto mode = set_journal_mode(db->get(), "PRAGMA journal_mode=DELETE");
    if (!mode) return std::unexpected(std::move(mode.error()));
    log::info(log::target::server, "journal_mode 已设为: {}", *mode);
    if (auto ok = exec(db->get(), "PRAGMA synchronous = EXTRA;"); !ok) return ok;
    log::info(log::target::server, "synchronous 已设为 EXTRA (最安全)");
  } else {
    auto mode = set_journal_mode(db->get(), "PRAGMA journal_mode=WAL");
    if (!mode) return std::unexpected(std::move(mode.error()));
    log::info(log::target::server, "journal_mode: {}", *mode);
  }

  if (auto ok = exec(db->get(), create_files_sql); !ok) return ok;
  if (auto ok =
          add_files_column(db->get(), "file_date", "ALTER TABLE files ADD COLUMN file_date TEXT");
      !ok)
    return ok;
  if (auto ok = add_files_column(db->get(), "subdir", "ALTER TABLE files ADD COLUMN subdir TEXT");
      !ok)
    return ok;
  if (auto ok = exec(db->get(), create_staging_sql); !ok) return ok;
  // Indexes an earlier version made for its choice of names, which the names no longer ask: the
  // tables are as the schema has them, and inserts pay for no index. A failure only costs that.
  (void)exec(db->get(),
             "DROP INDEX IF EXISTS files_image_path_nocase;\n"
             "DROP INDEX IF EXISTS files_video_path_nocase;\n"
             "DROP INDEX IF EXISTS files_compressed_nocase;");
  return {};
}

std::optional<std::string> lookup_subdir(const std::filesystem::path& db_path,
                                         std::string_view file_name) {
  auto db = open_connection(db_path);
  if (!db) return std::nullopt;
  auto statement = query_one(db->get(),
                             "SELECT subdir FROM files\n"
                             "WHERE image_path = ?1 OR video_path = ?1 OR compressed = ?1\n"
                             "LIMIT 1",
                             file_name);
  if (!statement) return std::nullopt;
  auto subdir = column_text(statement->get(), 0);
  if (!subdir) return std::nullopt;
  return *subdir;
}

}  // namespace fennimo::store
