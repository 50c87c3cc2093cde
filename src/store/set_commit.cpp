#include "store/set_commit.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "store/commit_journal.hpp"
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

// A file of a complete set: where it waits, where it goes, and the name its part was given.
struct SetFile {
  PartKind kind;
  std::filesystem::path staged;  // its file in the staging folder
  std::string name;              // the name its part was given, the name it is recorded under
  std::filesystem::path month;   // the month folder it goes to
  bool shared = false;           // a file of that name already holds these bytes: nothing moves
  bool replaces = false;         // a file of that name, the set's own, is replaced
};

// A file this commit has placed: where it came from in `staging` and where it lies now, so a
// failed commit can put it back; and the second name of the file it replaced (a hard link, or the
// file itself renamed aside where there are no hard links), so that file can be restored too.
struct MovedFile {
  std::filesystem::path staged;
  std::filesystem::path placed;
  std::optional<std::filesystem::path> replaced;
};

// Where the file that `placed` replaces keeps its second name until the commit ends. A name too
// long for the prefix keeps it in staging.
std::filesystem::path aside_path(const std::filesystem::path& placed,
                                 const std::filesystem::path& staged) {
  return tree::replaced_aside_path(placed).value_or(
      staged.parent_path() /
      fit_file_name(std::string(tree::replaced_file_prefix) + staged.filename().string()));
}

// Puts a replaced file back under the name it had; one that cannot go back stays where it is.
bool restore_replaced(const std::filesystem::path& replaced, const std::filesystem::path& placed,
                      const platform::FileCalls& files) {
  auto restored = files.rename(replaced, placed);
  if (!restored)
    log::error(log::target::server, "回滚时恢复被替换的文件失败，文件保留原处: path=\"{}\", err={}",
               replaced.string(), restored.error().message);
  return restored.has_value();
}

// The files a commit has placed, put back unless the commit keeps them: each goes back to its
// staged name, so that a later part of the set finds the row complete again and the commit can
// succeed, and a file it replaced takes its place again.
class PlacedFiles {
 public:
  explicit PlacedFiles(const platform::FileCalls& files) : files_(files) {}
  PlacedFiles(const PlacedFiles&) = delete;
  PlacedFiles& operator=(const PlacedFiles&) = delete;
  ~PlacedFiles() { (void)put_back(); }

  // Moves the staged file to `placed`, keeping a second name for a file it replaces. On failure
  // nothing is noted and a file in the way is where it was.
  Status move(const std::filesystem::path& staged, const std::filesystem::path& placed,
              bool replaces) {
    MovedFile moved{staged, placed, std::nullopt};
    // A rolled-back commit must not cost the month folder the file it replaced. Where the volume
    // has no hard links (FAT, exFAT) the file itself is renamed aside, so a process killed before
    // the new file is in place leaves the old one in its month folder, where the next start puts
    // it back. One that can be neither linked nor renamed is not replaced at all.
    bool renamed_aside = false;
    if (replaces) {
      auto replaced = aside_path(placed, staged);
      (void)files_.remove(replaced);
      if (!files_.link(placed, replaced)) {
        if (auto aside = files_.rename(placed, replaced); !aside) return aside;
        renamed_aside = true;
      }
      moved.replaced = std::move(replaced);
    }
    if (auto renamed = files_.rename(staged, placed); !renamed) {
      if (renamed_aside)
        (void)restore_replaced(*moved.replaced, placed, files_);
      else if (moved.replaced)
        (void)files_.remove(*moved.replaced);
      return renamed;
    }
    moved_.push_back(std::move(moved));
    return {};
  }
  const std::vector<MovedFile>& moved() const { return moved_; }

  // True when every file is back. One that cannot go back stays where it is, and so does a
  // replaced one that cannot.
  bool put_back() {
    bool whole = true;
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
      if (auto back = files_.rename(it->placed, it->staged); !back) {
        log::error(log::target::server, "回滚时移回暂存区失败，文件保留原处: path=\"{}\", err={}",
                   it->placed.string(), back.error().message);
        whole = false;
        continue;
      }
      if (it->replaced) whole = restore_replaced(*it->replaced, it->placed, files_) && whole;
    }
    moved_.clear();
    return whole;
  }

  // The commit stands, so the files it replaced are gone for good, as a replacing move means.
  void keep() {
    for (const auto& moved : moved_)
      if (moved.replaced) (void)files_.remove(*moved.replaced);  // else the next start does
    moved_.clear();
  }

 private:
  const platform::FileCalls& files_;
  std::vector<MovedFile> moved_;
};

// The phone deletes its copy once the set is recorded, so the renames must be on the disk before
// the record is: every month folder that holds a file the set records, and the folder that holds
// a month folder the first time this run places a file in it. A folder that cannot be synced
// fails the placement.
Status sync_set_folders(CommitState& state, const std::vector<SetFile>& files) {
  std::set<std::filesystem::path> folders;
  std::set<std::filesystem::path> months;
  for (const auto& file : files) {
    folders.insert(file.month);
    if (!state.synced_months.contains(file.month)) {
      folders.insert(file.month.parent_path());
      months.insert(file.month);
    }
  }
  for (const auto& folder : folders) {
    if (auto ok = state.calls.sync.directory(folder); !ok) {
      log::error(log::target::server, "同步文件夹失败: path=\"{}\", err={}", folder.string(),
                 ok.error().message);
      return ok;
    }
  }
  state.synced_months.merge(months);
  return {};
}

Status delete_staging_row(sqlite3* db, std::string_view set_id) {
  return run(db, "DELETE FROM staging WHERE id = ?1", set_id);
}

// The record and the end of the staging row stand or fall together: a set recorded while its
// staging row stays would make a resent part of it run the commit again without its files. A
// journal's start tells by the staging row which of the two it met.
template <typename... Values>
Status record_set(sqlite3* db, std::string_view set_id, const Values&... values) {
  auto transaction = Transaction::begin(db, Transaction::Lock::immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ok = run(db, record_set_sql, values...); !ok) return ok;
  if (auto ok = delete_staging_row(db, set_id); !ok) return ok;
  return transaction->commit();
}

// The names the set's record gives its files now: what the index must forget once the set is
// recorded anew.
Result<RecordNames> recorded_names(sqlite3* db, const std::string& set_id) {
  RecordNames names{set_id, std::nullopt, std::nullopt, std::nullopt};
  auto statement = prepare_bound(
      db, "SELECT image_path, video_path, compressed FROM files WHERE id = ?1", set_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = step(statement->get());
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row == Step::done) return names;
  for (auto [column, name] :
       {std::pair{0, &names.image}, std::pair{1, &names.video}, std::pair{2, &names.compressed}}) {
    const auto* text = sqlite3_column_text(statement->get(), column);
    if (text != nullptr) *name = reinterpret_cast<const char*>(text);
  }
  return names;
}

std::optional<std::string> recorded_name(const std::vector<SetFile>& files, PartKind kind) {
  for (const auto& file : files)
    if (file.kind == kind) return file.name;
  return std::nullopt;
}

// What each file finds at its place. A file there with the same bytes stays (a duplicate, or a
// cut commit's copy); one of the set's own stem that the folder knows of is replaced; anything
// else in the way, which the folder did not know of when it gave the name, fails the commit.
Status look_at_places(const CommitState& state, const std::string& subdir,
                      std::vector<SetFile>& files) {
  for (auto& file : files) {
    const auto placed = file.month / file.name;
    if (!tree::lies_at(placed)) continue;
    if (same_bytes(file.staged, placed)) {
      file.shared = true;
      continue;
    }
    const StemEntry* entry = state.stems.find(folded_stem(file.name));
    const MonthTree tree = tree_of(file.kind);
    const bool known =
        entry != nullptr && std::ranges::any_of(entry->files, [&](const StemFile& f) {
          return f.tree == tree && f.month == subdir && equals_ascii_nocase(f.name, file.name);
        });
    if (!known)
      return fail(fmt::format("a file unknown to the folder lies at {}", placed.string()));
    file.replaces = true;
  }
  return {};
}

CommitJournal journal_of(const CommitState& state, const std::string& set_id,
                         const std::string& subdir, const std::vector<SetFile>& files) {
  CommitJournal journal{set_id, subdir, {}};
  const auto relative = [&](const std::filesystem::path& path) {
    return path.lexically_relative(state.folder);
  };
  for (const auto& file : files) {
    if (file.shared) continue;
    const auto placed = file.month / file.name;
    std::optional<std::filesystem::path> aside;
    if (file.replaces) aside = relative(aside_path(placed, file.staged));
    journal.files.push_back({relative(file.staged), relative(placed), std::move(aside)});
  }
  return journal;
}

}  // namespace

Status commit_part(CommitState& state, const UploadPart& part) {
  const auto& folder = state.folder;
  if (state.journal_left) {
    if (auto cleared = remove_commit_journal(folder, state.calls); !cleared) return cleared;
    state.journal_left = false;
  }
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
    files.push_back({kind, staging / staged_file_name(part.set_id, **column), placed_name(**column),
                     kind == PartKind::cmp ? compressed_month : origin_month});
  }
  if (auto ok = look_at_places(state, subdir, files); !ok) return ok;
  auto before = recorded_names(db->get(), part.set_id);
  if (!before) return std::unexpected(std::move(before.error()));

  // A resend replaces the set's files whole or not at all: what it is about to do is on the disk
  // before its first move.
  const bool replacing = std::ranges::any_of(files, [](const SetFile& f) { return f.replaces; });
  if (replacing) {
    if (auto journaled = write_commit_journal(folder, journal_of(state, part.set_id, subdir, files),
                                              state.calls);
        !journaled) {
      log::warn(log::target::server, "齐套移动文件失败，已回滚，等待重传: id={}", part.set_id);
      return journaled;
    }
  }

  // A success on any failure below would tell the phone the set is stored: it would never send
  // the part again, and the files waiting in staging would go with it at the next start.
  PlacedFiles placed(state.calls.files);
  Status moved = {};
  for (const auto& file : files) {
    if (file.shared) continue;
    auto ok = placed.move(file.staged, file.month / file.name, file.replaces);
    if (!ok && moved) moved = std::move(ok);
  }
  const auto roll_back = [&](Status failure) {
    // Once every file is back the journal has nothing left to undo; otherwise the next start
    // finishes what this could not.
    if (placed.put_back() && replacing) (void)remove_commit_journal(folder, state.calls);
    log::warn(log::target::server, "齐套移动文件失败，已回滚，等待重传: id={}", part.set_id);
    return failure;
  };
  if (!moved) return roll_back(std::move(moved));

  std::vector<std::filesystem::path> placed_paths;
  placed_paths.reserve(placed.moved().size());
  for (const auto& file : placed.moved()) placed_paths.push_back(file.placed);
  set_file_times(part.set_id, row->file_date, placed_paths, state.calls.file_time);

  if (auto synced = sync_set_folders(state, files); !synced) return roll_back(std::move(synced));

  // A failed record puts the files back too: placed files without a record, and a staging row
  // naming files that are gone, would make every later attempt of the set fail.
  const std::string video_time = row->video_time.value_or(std::string(unknown_video_time));
  const RecordNames now{part.set_id, recorded_name(files, PartKind::img),
                        recorded_name(files, PartKind::vid), recorded_name(files, PartKind::cmp)};
  if (auto ok = record_set(db->get(), part.set_id, part.set_id, row->origin_type, now.image,
                           now.video, video_time, now.compressed, row->file_date, subdir);
      !ok) {
    if (placed.put_back() && replacing) (void)remove_commit_journal(folder, state.calls);
    return ok;
  }
  placed.keep();
  for (const auto& file : files) {
    if (file.shared) (void)state.calls.files.remove(file.staged);  // else staging's clearing does
  }
  std::vector<StemFile> on_disk;
  on_disk.reserve(files.size());
  for (const auto& file : files) on_disk.push_back({tree_of(file.kind), subdir, file.name});
  state.stems.commit(part.set_id, *before, now, on_disk);

  // Until the journal is gone a start would take the set back to its previous version, which the
  // phone must not be told is replaced: the upload fails, and its resend finds the set recorded.
  if (replacing) {
    if (auto cleared = remove_commit_journal(folder, state.calls); !cleared) {
      state.journal_left = true;
      return cleared;
    }
  }

  log::info(log::target::server, "齐套落表完成: id={}, subdir={}", part.set_id, subdir);
  return {};
}

}  // namespace fennimo::store
