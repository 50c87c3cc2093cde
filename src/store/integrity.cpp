#include "store/integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/unique_fd.hpp"
#include "store/batched_writes.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "store/media_extensions.hpp"
#include "store/sqlite.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;

Result<std::string> integrity_check_result(const fs::path& db_path) {
  auto db = open_connection(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto statement = query_one(db->get(), "PRAGMA integrity_check");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto text = column_text(statement->get(), 0);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return fail("Invalid column type Null at index: 0, expected text");
  return std::move(**text);
}

// The checkpoint folds the write-ahead log into the database file, so the set-aside copy of a
// later rebuild, or a plain file copy by the user, holds every committed row.
void checkpoint_wal(const fs::path& db_path) {
  auto db = open_connection(db_path);
  if (!db) return;
  auto busy = query_int64(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  if (busy)
    log::debug(log::target::server, "WAL checkpoint: busy={}", *busy);
  else
    log::debug(log::target::server, "WAL checkpoint 失败（非致命）: {}", busy.error().message);
}

// Each record stands for the originals it names, and a live photo names two. Comparing the
// files on disk with the records themselves would make every folder of mostly live photos look
// as if it had lost half its records.
Result<std::int64_t> named_original_count(const fs::path& db_path) {
  auto db = open_connection(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  return query_int64(db->get(),
                     "SELECT COUNT(NULLIF(image_path, '')) + COUNT(NULLIF(video_path, '')) "
                     "FROM files");
}

// A stem in one month folder: the files of one rebuilt record. Ordered by stem first, so that
// the month folders of one stem follow each other, the one whose name sorts last at the end.
struct MonthStem {
  std::string stem;
  std::string month;
  auto operator<=>(const MonthStem&) const = default;
};

struct StemGroup {
  std::vector<std::string> images;
  std::vector<std::string> videos;
};

struct OriginScan {
  std::map<MonthStem, StemGroup> sets;
  std::uint64_t files = 0;
};

// The jpg-named thumbnails of a stem in one month folder (a "jpg" extension in any letter case);
// a stem whose thumbnails there all have other extensions maps to an empty list.
using ThumbnailScan = std::map<MonthStem, std::vector<std::string>>;

OriginScan scan_origin(const std::vector<MonthFile>& files) {
  OriginScan scan;
  for (const auto& [month, name] : files) {
    const auto parts = split_name(name);
    if (!parts.has_dot || parts.stem.empty()) continue;
    ++scan.files;
    auto& group = scan.sets[{std::string(parts.stem), month}];
    const auto key = lower_case(parts.extension);
    if (is_image_extension(key))
      group.images.push_back(name);
    else if (is_video_extension(key))
      group.videos.push_back(name);
  }
  return scan;
}

ThumbnailScan scan_thumbnails(const std::vector<MonthFile>& files) {
  ThumbnailScan thumbnails;
  for (const auto& [month, name] : files) {
    const auto parts = split_name(name);
    if (!parts.has_dot || !is_thumbnail_extension(lower_case(parts.extension))) continue;
    auto& found = thumbnails[{std::string(parts.stem), month}];
    if (equals_ascii_nocase(parts.extension, "jpg")) found.push_back(name);
  }
  return thumbnails;
}

// The stem with ".JPG" names the thumbnail on a file system that ignores letter case whatever
// the case of its "jpg". Here names are exact, so a jpg-named thumbnail is recorded as it was
// found; otherwise the stem with ".JPG" stays. Only the record's own month folder is looked at:
// a thumbnail of another month belongs to another set.
std::optional<std::string> thumbnail_name(const MonthStem& set, const ThumbnailScan& thumbnails) {
  const auto it = thumbnails.find(set);
  if (it == thumbnails.end()) return std::nullopt;
  if (!it->second.empty()) return it->second.front();
  return set.stem + ".JPG";
}

// The record of a stem's last month folder (the name that sorts last, the newest of "YYYY-MM"
// folders) keeps the stem as its id, as a record of a set uploaded under that name would have
// it. A record of an earlier folder is "{stem}/{month}": no file name holds a '/', so no stem
// is such an id, and no two stems or months make the same one.
std::string rebuilt_id(const MonthStem& set, bool latest_month_of_stem) {
  if (latest_month_of_stem) return set.stem;
  return fmt::format("{}/{}", set.stem, set.month);
}

struct RebuiltRecord {
  std::string id;
  const char* origin_type;
  std::optional<std::string> image;
  std::optional<std::string> video;
  std::optional<std::string> compressed;
  std::optional<std::string> file_date;
  std::string subdir;
};

RebuiltRecord rebuilt_record(const fs::path& folder, const MonthStem& set, std::string id,
                             const StemGroup& group, const ThumbnailScan& thumbnails) {
  RebuiltRecord record{std::move(id),
                       !group.images.empty() && !group.videos.empty() ? "3"
                       : !group.images.empty()                        ? "1"
                                                                      : "2",
                       std::nullopt,
                       std::nullopt,
                       thumbnail_name(set, thumbnails),
                       std::nullopt,
                       set.month};
  if (!group.images.empty()) record.image = group.images.front();
  if (!group.videos.empty()) record.video = group.videos.front();
  record.file_date = file_mtime_text(tree::origin_path(folder), set.month,
                                     record.image ? *record.image : *record.video);
  return record;
}

Status insert_record(sqlite3_stmt* insert, const RebuiltRecord& r) {
  return run_again(insert, r.id, r.origin_type, r.image, r.video, "-1", r.compressed, r.file_date,
                   r.subdir);
}

fs::path companion(const fs::path& db_path, std::string_view suffix) {
  auto path = db_path;
  path += suffix;
  return path;
}

// Where a rebuild writes the new database for `db_path`.
fs::path rebuild_path(const fs::path& db_path) {
  return db_path.parent_path() / tree::rebuild_file;
}

// Whatever journal SQLite kept beside a database file.
void remove_journals(const fs::path& db) {
  std::error_code ignored;
  for (const std::string_view suffix : {tree::wal_suffix, tree::shm_suffix, tree::journal_suffix})
    fs::remove(companion(db, suffix), ignored);
}

// The new database and its journals. A journal left by a cut rebuild must go before the next one
// begins, or SQLite would play it back into the new file.
void remove_rebuild_files(const fs::path& building) {
  remove_journals(building);
  std::error_code ignored;
  fs::remove(building, ignored);
}

// Opens the file with `flags` and syncs its bytes to the disk.
Status sync_file_at(const fs::path& path, int flags, const platform::SyncCalls& sync) {
  const platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error());
  return sync.file(fd.get());
}

Status sync_folder_of(const fs::path& path, const platform::SyncCalls& sync) {
  return sync.directory(path.parent_path().empty() ? "." : path.parent_path());
}

// An empty file is an empty database to SQLite; it is on the disk, name and all, before the old
// database is moved away, so that from then on every start finds either the old database or
// this file, and rebuilds.
Status begin_rebuild_file(const fs::path& building, const platform::SyncCalls& sync) {
  if (auto synced = sync_file_at(building, O_WRONLY | O_CREAT | O_TRUNC, sync); !synced)
    return synced;
  return sync_folder_of(building, sync);
}

// True when the database file is gone from its name: moved aside, or there was none. A database
// that stays keeps its journals, which may hold rows its file does not.
bool set_aside(const fs::path& db_path, const platform::FileCalls& files) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const fs::path aside = db_path.parent_path() / fmt::format("{}{}", tree::corrupt_copy_prefix,
                                                             std::max<long long>(now, 0));
  if (auto moved = files.rename(db_path, aside); !moved) {
    log::error(log::target::server, "无法备份损坏的数据库: {}", os_error_text(moved.error()));
    struct stat info {};
    return ::lstat(db_path.c_str(), &info) != 0;
  }
  log::info(log::target::server, "已备份损坏数据库到: {}", aside.string());
  std::error_code ec;
  for (const std::string_view suffix : {tree::wal_suffix, tree::shm_suffix})
    fs::remove(companion(db_path, suffix), ec);
  return true;
}

// The complete new database takes the database's name, the old one set aside. A journal still
// named after the old database would be played back into the new one: it goes, and its removal
// is on the disk, before the rename, and the rename is on the disk before the start goes on.
// Until the rename, uploads.db.rebuilding makes the next start rebuild again.
Status put_in_place(const fs::path& building, const fs::path& db_path,
                    const platform::Calls& calls) {
  const auto& sync = calls.sync;
  remove_journals(db_path);
  if (auto synced = sync_folder_of(db_path, sync); !synced) return synced;
  if (auto renamed = calls.files.rename(building, db_path); !renamed) return renamed;
  if (auto synced = sync_folder_of(db_path, sync); !synced) return synced;
  // Closing the last connection removed them already; nothing may be left under the old name.
  remove_rebuild_files(building);
  return {};
}

void tell(const RebuildWatch& watch, RebuildStep step) {
  if (watch) watch(step);
}

struct Summary {
  std::uint64_t wanted = 0;
  std::uint64_t written = 0;
  std::optional<Error> first_failure;  // of the records that could not be written
  std::int64_t total = 0;
  std::uint64_t image_only = 0, video_only = 0, live_photos = 0;
};

// Writes one record per stem and month folder into `target`, closing its connection before it
// returns, so that a database in WAL mode holds every row in its own file. An error only when
// the file could not be made a database; records that fail are counted in the summary.
Result<Summary> write_records(const fs::path& target, const fs::path& folder,
                              const OriginScan& origin, const ThumbnailScan& thumbnails,
                              const platform::Calls& calls, const RebuildWatch& watch) {
  if (auto created = open_database(target, calls); !created) {
    log::error(log::target::server, "文件系统重建：创建新数据库失败: {}",
               os_error_text(created.error()));
    return std::unexpected(std::move(created.error()));
  }
  tell(watch, RebuildStep::schema_made);
  auto db = open_connection(target);
  if (!db) {
    log::error(log::target::server, "文件系统重建：打开新数据库失败: {}",
               os_error_text(db.error()));
    return std::unexpected(std::move(db.error()));
  }

  Summary summary;
  {
    auto insert = prepare(db->get(),
                          "INSERT INTO files\n"
                          "                (id, origin_type, image_path, video_path, video_time, "
                          "compressed, file_date, subdir)\n"
                          "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    auto write = [&](const RebuiltRecord& record) -> Status {
      if (!insert) return std::unexpected(insert.error());
      return insert_record(insert->get(), record);
    };
    auto report = [&](const RebuiltRecord& record, const Status& outcome) {
      if (outcome) {
        ++summary.written;
        return;
      }
      log::warn(log::target::server, "文件系统重建：写入记录失败 {}: {}", record.id,
                outcome.error().message);
      if (!summary.first_failure) summary.first_failure = outcome.error();
    };
    BatchWriter<RebuiltRecord, decltype(write), decltype(report)> writer(db->get(), write, report);

    for (auto it = origin.sets.begin(); it != origin.sets.end(); ++it) {
      const auto& [set, group] = *it;
      if (group.images.empty() && group.videos.empty()) continue;
      ++summary.wanted;
      if (group.videos.empty())
        ++summary.image_only;
      else if (group.images.empty())
        ++summary.video_only;
      else
        ++summary.live_photos;
      const auto next = std::next(it);
      const bool latest = next == origin.sets.end() || next->first.stem != set.stem;
      if (writer.add(rebuilt_record(folder, set, rebuilt_id(set, latest), group, thumbnails)))
        tell(watch, RebuildStep::batch_written);
    }
    if (writer.flush()) tell(watch, RebuildStep::batch_written);
  }  // the statement is finalized here, so that closing the connection closes it at once

  summary.total = query_int64(db->get(), "SELECT COUNT(*) FROM files").value_or(0);
  (void)query_int64(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  db->reset();
  return summary;
}

}  // namespace

std::optional<std::string> file_mtime_text(const fs::path& base, std::string_view subdir,
                                           std::string_view name) {
  const fs::path path = base / fs::path(subdir) / fs::path(name);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return std::nullopt;
  return std::to_string(info.st_mtim.tv_sec);
}

// Wherever the process is killed, the next start finds one of three things: the old database
// under its name and nothing begun, which fails the same check again; uploads.db.rebuilding,
// which makes it rebuild again whatever uploads.db holds; or the complete new database under the
// database's name. Hence the new file is begun and synced before anything else, and the old
// database stays under its name until the new one holds every record and is on the disk: a
// rebuild that fails before then leaves the old database as it was, and the next start tries
// again.
bool rebuild_database_from_files(const fs::path& db_path, const fs::path& folder,
                                 const FolderListing& listing, const platform::Calls& calls,
                                 const RebuildWatch& watch) {
  const OriginScan origin = scan_origin(listing.origin);
  log::info(log::target::server, "文件系统扫描: origin 共 {} 个文件, 唯一 hash {} 个", origin.files,
            origin.sets.size());
  const ThumbnailScan thumbnails = scan_thumbnails(listing.compressed);
  log::info(log::target::server, "compressed 缩略图: {} 个", thumbnails.size());

  const fs::path building = rebuild_path(db_path);
  remove_rebuild_files(building);
  if (auto begun = begin_rebuild_file(building, calls.sync); !begun) {
    log::error(log::target::server, "文件系统重建：创建新数据库失败: {}",
               os_error_text(begun.error()));
    remove_rebuild_files(building);
    return false;
  }
  tell(watch, RebuildStep::begun);

  const auto summary = write_records(building, folder, origin, thumbnails, calls, watch);
  if (!summary) {
    remove_rebuild_files(building);
    return false;
  }
  if (summary->written != summary->wanted) {
    log::error(log::target::server, "文件系统重建：{} 条记录写入失败（共 {} 条），保留原数据库: {}",
               summary->wanted - summary->written, summary->wanted,
               summary->first_failure ? summary->first_failure->message : "");
    remove_rebuild_files(building);
    return false;
  }
  if (auto synced = sync_file_at(building, O_RDONLY, calls.sync); !synced) {
    log::error(log::target::server, "文件系统重建：新数据库未能替换 uploads.db: {}",
               os_error_text(synced.error()));
    remove_rebuild_files(building);
    return false;
  }
  tell(watch, RebuildStep::complete);

  // A database that cannot be moved aside stays the database, and the rebuild is not taken.
  if (!set_aside(db_path, calls.files)) {
    remove_rebuild_files(building);
    return false;
  }
  tell(watch, RebuildStep::set_aside);

  if (auto placed = put_in_place(building, db_path, calls); !placed) {
    log::error(log::target::server, "文件系统重建：新数据库未能替换 uploads.db: {}",
               os_error_text(placed.error()));
    return false;
  }
  tell(watch, RebuildStep::in_place);

  log::info(log::target::server,
            "文件系统重建完成：写入 {} 条, 数据库共 {} 条, 纯图片={}, 纯视频={}, LivePhoto={}",
            summary->written, summary->total, summary->image_only, summary->video_only,
            summary->live_photos);
  return true;
}

bool check_database_integrity(const fs::path& db_path, const fs::path& folder,
                              const FolderListing& listing, const platform::Calls& calls) {
  struct stat info {};
  const fs::path building = rebuild_path(db_path);
  if (tree::lies_at(building)) {
    // Whatever uploads.db holds now, old or half-built, the new database was never completed.
    log::warn(log::target::server, "上次的数据库重建未完成，从文件系统重建数据库");
    return rebuild_database_from_files(db_path, folder, listing, calls);
  }
  remove_rebuild_files(building);  // journals that outlived their database
  if (::stat(db_path.c_str(), &info) != 0) {
    log::info(log::target::server, "数据库文件不存在，跳过完整性检查（首次启动）");
    return true;
  }

  auto integrity = integrity_check_result(db_path);
  if (!integrity && is_busy(integrity.error())) {
    // Another program holds the file. Renaming it away would not stop that program, which
    // would go on writing into the set-aside copy, and a rebuild from the files loses what
    // only the records knew; the file is left as it is, and the start goes on without it.
    log::warn(log::target::server, "数据库被占用（{}），跳过完整性检查，保留现有数据库",
              integrity.error().message);
    return true;
  }
  if (!integrity) {
    log::warn(log::target::server, "无法打开数据库（{}），从文件系统重建数据库",
              integrity.error().message);
    return rebuild_database_from_files(db_path, folder, listing, calls);
  }
  if (*integrity != "ok") {
    log::warn(log::target::server, "数据库已损坏（integrity_check 失败），从文件系统重建数据库");
    return rebuild_database_from_files(db_path, folder, listing, calls);
  }
  log::info(log::target::server, "数据库完整性检查通过");

  checkpoint_wal(db_path);

  const auto records = named_original_count(db_path);
  if (!records) return true;
  const std::uint64_t disk_files = listing.origin.size();

  const std::int64_t threshold = *records + *records / 2;
  const bool suspect =
      std::cmp_greater(disk_files, threshold) && std::cmp_greater(disk_files, *records + 100);
  if (!suspect) return true;
  log::warn(log::target::server,
            "record_count_suspect: DB 记录={}, 磁盘文件={}, 差距过大（阈值={}），建议文件系统重建",
            *records, disk_files, threshold);
  log::warn(log::target::server, "数据库记录数明显少于磁盘文件数，从文件系统重建数据库");
  return rebuild_database_from_files(db_path, folder, listing, calls);
}

}  // namespace fennimo::store
