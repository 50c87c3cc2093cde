#include "store/set_commit.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "store/database.hpp"
#include "store/file_date.hpp"
#include "store/file_times.hpp"
#include "store/folder_tree.hpp"
#include "store/set_placement.hpp"

namespace fennimo::store {
namespace {

constexpr std::string_view record_image_sql =
    "INSERT INTO staging (id, origin_type, image_name, file_date) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "origin_type = ?2, image_name = ?3, file_date = COALESCE(?4, file_date),\n"
    "updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view record_video_sql =
    "INSERT INTO staging (id, origin_type, video_name, video_time, file_date) VALUES (?1, ?2, ?3, "
    "?4, ?5)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "origin_type = ?2, video_name = ?3, video_time = ?4,\n"
    "file_date = COALESCE(?5, file_date), updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view record_thumbnail_sql =
    "INSERT INTO staging (id, origin_type, compressed_name, file_date) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "origin_type = ?2, compressed_name = ?3, file_date = COALESCE(?4, file_date),\n"
    "updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view read_staging_sql =
    "SELECT origin_type, image_name, video_name, compressed_name, video_time, file_date\n"
    "FROM staging WHERE id = ?1";

constexpr std::string_view record_set_sql =
    "INSERT INTO files\n"
    "(id, origin_type, image_path, video_path, video_time, compressed, file_date, subdir)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "origin_type = ?2, image_path = ?3, video_path = ?4, video_time = ?5,\n"
    "compressed = ?6, file_date = ?7, subdir = ?8, updated_at = CURRENT_TIMESTAMP";

// The video time of a set whose video part brought none.
constexpr std::string_view unknown_video_time = "-1";

Status record_part(sqlite3* db, const UploadPart& part) {
  const std::string staged = staged_name(part.kind, part.stored_name);
  switch (part.kind) {
    case PartKind::img:
      return run(db, record_image_sql, part.set_id, part.origin_type, staged, part.file_date);
    case PartKind::vid:
      return run(db, record_video_sql, part.set_id, part.origin_type, staged, part.video_time,
                 part.file_date);
    case PartKind::cmp:
      return run(db, record_thumbnail_sql, part.set_id, part.origin_type, staged, part.file_date);
  }
  return fail("unknown part kind");
}

struct StagingRow {
  std::string origin_type;
  std::optional<std::string> image_name;
  std::optional<std::string> video_name;
  std::optional<std::string> compressed_name;
  std::optional<std::string> video_time;
  std::optional<std::string> file_date;
};

Result<StagingRow> read_staging_row(sqlite3* db, std::string_view set_id) {
  auto statement = query_one(db, read_staging_sql, set_id);
  if (!statement) return std::unexpected(std::move(statement.error()));

  std::optional<std::string> columns[6];
  for (int i = 0; i < 6; ++i) {
    auto column = column_text(statement->get(), i);
    if (!column) return std::unexpected(std::move(column.error()));
    columns[i] = std::move(*column);
  }
  return StagingRow{columns[0].value_or(""), std::move(columns[1]), std::move(columns[2]),
                    std::move(columns[3]),   std::move(columns[4]), std::move(columns[5])};
}

bool present(const std::optional<std::string>& name) {
  return name && !name->empty();
}

bool is_complete(const StagingRow& row) {
  if (!present(row.compressed_name)) return false;
  if (row.origin_type == "1") return present(row.image_name);
  if (row.origin_type == "2") return present(row.video_name);
  if (row.origin_type == "3") return present(row.image_name) && present(row.video_name);
  return false;
}

// A file this commit has placed: where it came from in `staging` and where it lies now, so a
// failed commit can put it back; and the name in `staging` that the same-named file it replaced
// has meanwhile (a second name, or the file itself renamed aside where there are no hard links),
// so that file can be restored too.
struct MovedFile {
  std::filesystem::path staged;
  std::filesystem::path placed;
  std::optional<std::filesystem::path> replaced;
};

// Puts a replaced file back under the name it had; one that cannot go back stays where it is.
void restore_replaced(const std::filesystem::path& replaced, const std::filesystem::path& placed) {
  std::error_code error;
  std::filesystem::rename(replaced, placed, error);
  if (error)
    log::error(log::target::server, "回滚时恢复被替换的文件失败，文件保留原处: path=\"{}\", err={}",
               replaced.string(), error.message());
}

// Moves the staged file to `placed`, replacing a file of that name (which is kept in the staging
// folder until the commit ends), and notes the move in `moved_files`. On failure nothing is
// noted and a file in the way is where it was.
Status move_staged_file(std::vector<MovedFile>& moved_files, const std::filesystem::path& staged,
                        const std::filesystem::path& placed) {
  MovedFile moved{staged, placed, std::nullopt};

  // A rolled-back commit must not cost the month folder the file it replaced: it keeps a second
  // name beside it. Where the volume has no hard links (FAT, exFAT) the file itself is renamed
  // aside, so a process killed before the new file is in place leaves the old one in its month
  // folder, where the next start puts it back. One that can be neither linked nor renamed is not
  // replaced at all.
  std::error_code error;
  bool renamed_aside = false;
  if (std::filesystem::is_regular_file(moved.placed, error)) {
    // A name too long for the prefix keeps its second name in staging, where a kill loses it.
    auto replaced =
        tree::replaced_aside_path(moved.placed)
            .value_or(staged.parent_path() / fit_file_name(std::string(tree::replaced_file_prefix) +
                                                           staged.filename().string()));
    std::filesystem::remove(replaced, error);
    std::filesystem::create_hard_link(moved.placed, replaced, error);
    if (error) {
      std::filesystem::rename(moved.placed, replaced, error);
      if (error) return fail(error);
      renamed_aside = true;
    }
    moved.replaced = std::move(replaced);
  }

  std::filesystem::rename(moved.staged, moved.placed, error);
  if (error) {
    std::error_code undo;
    if (renamed_aside) {
      restore_replaced(*moved.replaced, moved.placed);
    } else if (moved.replaced) {
      std::filesystem::remove(*moved.replaced, undo);
    }
    return fail(error);
  }
  moved_files.push_back(std::move(moved));
  return {};
}

Status delete_staging_row(sqlite3* db, std::string_view set_id) {
  return run(db, "DELETE FROM staging WHERE id = ?1", set_id);
}

// The files a commit has placed, put back unless the commit keeps them: each goes back to its
// staged name, so that a later part of the set finds the row complete again and the commit can
// succeed, and a file it replaced takes its place again.
class PlacedFiles {
 public:
  PlacedFiles() = default;
  PlacedFiles(const PlacedFiles&) = delete;
  PlacedFiles& operator=(const PlacedFiles&) = delete;
  ~PlacedFiles() { put_back(); }

  Status move(const std::filesystem::path& staged, const std::filesystem::path& placed) {
    return move_staged_file(moved_, staged, placed);
  }
  const std::vector<MovedFile>& moved() const { return moved_; }

  // A file that cannot go back stays where it is, and so does a replaced one that cannot.
  void put_back() {
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
      std::error_code error;
      std::filesystem::rename(it->placed, it->staged, error);
      if (error) {
        log::error(log::target::server, "回滚时移回暂存区失败，文件保留原处: path=\"{}\", err={}",
                   it->placed.string(), error.message());
        continue;
      }
      if (it->replaced) restore_replaced(*it->replaced, it->placed);
    }
    moved_.clear();
  }

  // The commit stands, so the files it replaced are gone for good, as a replacing move means.
  void keep() {
    for (const auto& moved : moved_) {
      std::error_code ignored;  // a left-over is removed by the next start
      if (moved.replaced) std::filesystem::remove(*moved.replaced, ignored);
    }
    moved_.clear();
  }

 private:
  std::vector<MovedFile> moved_;
};

// The month folders this run has synced into their parent folder. One that an earlier run made,
// or a commit that was rolled back or killed, may not be in its parent on the disk yet.
struct SyncedMonthFolders {
  std::mutex lock;
  std::set<std::filesystem::path> folders;
};

SyncedMonthFolders& synced_month_folders() {
  static SyncedMonthFolders synced;
  return synced;
}

bool month_folder_synced_this_run(const std::filesystem::path& month) {
  auto& synced = synced_month_folders();
  std::lock_guard guard(synced.lock);
  return synced.folders.contains(month);
}

void note_month_folder_synced(const std::filesystem::path& month) {
  auto& synced = synced_month_folders();
  std::lock_guard guard(synced.lock);
  synced.folders.insert(month);
}

// The phone deletes its copy once the set is recorded, so the renames must be on the disk before
// the record is: every month folder that holds a file the set records, and the folder that holds
// a month folder the first time this run places a file in it. A folder that cannot be synced
// fails the placement.
Status sync_set_folders(const std::vector<SetFile>& files, const platform::SyncCalls& sync) {
  std::set<std::filesystem::path> folders;
  std::set<std::filesystem::path> months;
  for (const auto& file : files) {
    folders.insert(file.month);
    if (!month_folder_synced_this_run(file.month)) {
      folders.insert(file.month.parent_path());
      months.insert(file.month);
    }
  }
  for (const auto& folder : folders) {
    if (auto ok = sync.directory(folder); !ok) {
      log::error(log::target::server, "同步文件夹失败: path=\"{}\", err={}", folder.string(),
                 ok.error().message);
      return ok;
    }
  }
  for (const auto& month : months) note_month_folder_synced(month);
  return {};
}

// The record and the end of the staging row stand or fall together: a set recorded while its
// staging row stays would make a resent part of it run the commit again without its files.
template <typename... Values>
Status record_set(sqlite3* db, std::string_view set_id, const Values&... values) {
  auto transaction = Transaction::begin(db, Transaction::Lock::immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ok = run(db, record_set_sql, values...); !ok) return ok;
  if (auto ok = delete_staging_row(db, set_id); !ok) return ok;
  return transaction->commit();
}

std::optional<std::string> recorded_name(const std::vector<SetFile>& files, PartKind kind) {
  for (const auto& file : files)
    if (file.kind == kind) return file.recorded;
  return std::nullopt;
}

Status commit(const std::filesystem::path& folder, const UploadPart& part,
              const platform::Calls& calls) {
  auto db = open_connection(tree::database_path(folder));
  if (!db) return std::unexpected(std::move(db.error()));

  if (auto ok = record_part(db->get(), part); !ok) return ok;

  auto row = read_staging_row(db->get(), part.set_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!is_complete(*row)) {
    log::debug(log::target::server, "暂存未齐套，等待其余 part: id={}", part.set_id);
    return {};
  }

  const std::string subdir = subdir_for(row->file_date, unix_seconds_now());
  const auto staging = tree::staging_path(folder);
  const auto origin_month = tree::origin_path(folder) / subdir;
  const auto compressed_month = tree::compressed_path(folder) / subdir;
  for (const auto& month : {origin_month, compressed_month}) {
    std::error_code error;  // a missing folder makes the move below fail, which rolls back
    std::filesystem::create_directories(month, error);
  }

  // The set's files in the order of their moves: image, video, thumbnail.
  std::vector<SetFile> files;
  for (const auto& [kind, column] :
       {std::pair{PartKind::img, &row->image_name}, std::pair{PartKind::vid, &row->video_name},
        std::pair{PartKind::cmp, &row->compressed_name}}) {
    if (!*column) continue;
    const bool thumbnail = kind == PartKind::cmp;
    files.push_back({kind, staging / staged_file_name(part.set_id, **column), placed_name(**column),
                     thumbnail ? compressed_month : origin_month,
                     thumbnail ? MonthTree::compressed : MonthTree::origin, "", false});
  }
  if (auto ok = choose_placements(db->get(), part.set_id, subdir, files); !ok) return ok;

  // A success on any failure below would tell the phone the set is stored: it would never send
  // the part again, and the files waiting in staging would go with it at the next start.
  PlacedFiles placed;
  Status moved = {};
  for (const auto& file : files) {
    if (file.shared) continue;
    auto ok = placed.move(file.staged, file.month / file.recorded);
    if (!ok && moved) moved = std::move(ok);
  }
  const auto roll_back = [&](Status failure) {
    placed.put_back();
    log::warn(log::target::server, "齐套移动文件失败，已回滚，等待重传: id={}", part.set_id);
    return failure;
  };
  if (!moved) return roll_back(std::move(moved));

  std::vector<std::filesystem::path> placed_paths;
  placed_paths.reserve(placed.moved().size());
  for (const auto& file : placed.moved()) placed_paths.push_back(file.placed);
  set_file_times(part.set_id, row->file_date, placed_paths, calls.file_time);

  if (auto synced = sync_set_folders(files, calls.sync); !synced)
    return roll_back(std::move(synced));

  // A failed record puts the files back too: placed files without a record, and a staging row
  // naming files that are gone, would make every later attempt of the set fail.
  const std::string video_time = row->video_time.value_or(std::string(unknown_video_time));
  if (auto ok = record_set(db->get(), part.set_id, part.set_id, row->origin_type,
                           recorded_name(files, PartKind::img), recorded_name(files, PartKind::vid),
                           video_time, recorded_name(files, PartKind::cmp), row->file_date, subdir);
      !ok)
    return ok;
  placed.keep();
  for (const auto& file : files) {
    std::error_code ignored;  // a left-over goes with the staging area at the next start
    if (file.shared) std::filesystem::remove(file.staged, ignored);
  }

  log::info(log::target::server, "齐套落表完成: id={}, subdir={}", part.set_id, subdir);
  return {};
}

}  // namespace

Status stage_and_commit_part(const std::filesystem::path& folder, std::mutex& commit_lock,
                             const UploadPart& part, const platform::Calls& calls) {
  std::lock_guard guard(commit_lock);
  return commit(folder, part, calls);
}

}  // namespace fennimo::store
