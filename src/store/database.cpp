#include "store/database.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"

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

// The placement of a set asks whether any record names a file of a stem, with letter case
// ignored: without these each commit would read every record.
constexpr const char* create_name_indexes_sql =
    "CREATE INDEX IF NOT EXISTS files_image_path_nocase ON files (image_path COLLATE NOCASE);\n"
    "CREATE INDEX IF NOT EXISTS files_video_path_nocase ON files (video_path COLLATE NOCASE);\n"
    "CREATE INDEX IF NOT EXISTS files_compressed_nocase ON files (compressed COLLATE NOCASE);";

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

}  // namespace

Result<Connection> open_connection(const std::filesystem::path& db_path) {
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
  // Both fail on every database that already has the columns; that is the normal case.
  (void)exec(db->get(), "ALTER TABLE files ADD COLUMN file_date TEXT");
  (void)exec(db->get(), "ALTER TABLE files ADD COLUMN subdir TEXT");
  if (auto ok = exec(db->get(), create_staging_sql); !ok) return ok;
  return create_name_indexes(db->get());
}

Status create_name_indexes(sqlite3* db) {
  return exec(db, create_name_indexes_sql);
}

Status drop_name_indexes(sqlite3* db) {
  return exec(db,
              "DROP INDEX IF EXISTS files_image_path_nocase;\n"
              "DROP INDEX IF EXISTS files_video_path_nocase;\n"
              "DROP INDEX IF EXISTS files_compressed_nocase;");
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
