/*
 * Opens a served backup folder and stages uploaded parts into it. open builds the stem index from
 * the month listing and the database's records, and holds the names of any waiting commit journal.
 * stage_part then syncs an upload's file, picks its stored name from that index under
 * commit_lock_, renames it into staging, syncs the staging folder, records the new stem and hands
 * the part to commit_part. Each failure up to the staging sync unlinks the file wherever it then
 * lies.
 */
#include "store/backup_folder.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include "store/commit_journal.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "store/set_placement.hpp"
#include "store/sqlite.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;

// Read only: opening a folder to serve it creates no database where none is yet.
std::vector<RecordNames> read_record_names(const fs::path& db_path) {
  std::vector<RecordNames> records;
  sqlite3* raw = nullptr;
  // Opened read-only with no create flag, so a missing database fails here and yields no records.
  const int opened = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // The handle is wrapped before the result is checked, since SQLite can hand one back even when
  // opening fails.
  const Connection db(raw);
  if (opened != SQLITE_OK) return records;
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  auto statement = prepare(db.get(), "SELECT id, image_path, video_path, compressed FROM files");
  if (!statement) return records;
  const auto text = [&](int column) -> std::optional<std::string> {
    const auto* value = sqlite3_column_text(statement->get(), column);
    if (value == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value));
  };
  for (;;) {
    auto row = step(statement->get());
    // A failing step ends the reading and keeps the rows read so far.
    if (!row || *row == Step::done) break;
    // A NULL id becomes an empty string, while the other three columns stay empty optionals.
    records.push_back({text(0).value_or(""), text(1), text(2), text(3)});
  }
  return records;
}

StageFailure failed(StageStep step, Error error) {
  return StageFailure{step, std::move(error)};
}

}  // namespace

BackupFolder::BackupFolder(fs::path folder, const platform::Calls& calls, StemIndex stems)
    : state_{std::move(folder), calls, std::move(stems), {}} {}

std::shared_ptr<BackupFolder> BackupFolder::open(fs::path folder, const platform::Calls& calls,
                                                 const FolderListing& listing) {
  StemIndex stems(listing, read_record_names(tree::database_path(folder)));
  // A journal the start could not put right may still move its files at a later start: no other
  // set may take their names meanwhile.
  if (const auto journal = waiting_commit_journal(folder))
    for (const auto& file : journal->files)
      stems.hold(folded_stem(file.placed.filename().string()), journal->set_id);
  return std::make_shared<BackupFolder>(std::move(folder), calls, std::move(stems));
}

std::shared_ptr<BackupFolder> BackupFolder::open(fs::path folder, const platform::Calls& calls) {
  const FolderListing listing = list_month_files(folder);
  return open(std::move(folder), calls, listing);
}

fs::path BackupFolder::database_path() const {
  return tree::database_path(state_.folder);
}

std::optional<std::string> BackupFolder::lookup_subdir(std::string_view file_name) const {
  return store::lookup_subdir(database_path(), file_name);
}

std::expected<std::string, StageFailure> BackupFolder::stage_part(ReceivedFile file,
                                                                  const UploadPart& part) {
  const auto& calls = state_.calls;
  // Unlink errors are ignored, because the failure being returned is the one the caller sees.
  const auto drop = [](const fs::path& path) { (void)::unlink(path.c_str()); };
  // The phone is told the part arrived only once its bytes are on the disk.
  Status flushed = calls.sync.file(file.fd.get());
  // Closed only after a successful sync; release hands the descriptor to close so it is not closed
  // twice, and after a failed sync the UniqueFd still closes it when the file goes.
  if (flushed && ::close(file.fd.release()) != 0) flushed = fail(os_error());
  if (!flushed) {
    drop(file.path);
    return std::unexpected(failed(StageStep::flush, std::move(flushed.error())));
  }
  const fs::path staging = tree::staging_path(state_.folder);
  std::error_code error;
  fs::create_directories(staging, error);
  if (error) {
    drop(file.path);
    return std::unexpected(failed(StageStep::staging_folder, os_error(error)));
  }

  // The lock covers naming through commit so two parts never take the same stored name from the
  // index; the syncs above run outside it.
  std::lock_guard guard(commit_lock_);
  auto named = choose_stored_name(state_.stems, state_.folder,
                                  {part.set_id, part.kind, part.stored_name, file.path});
  if (!named) {
    drop(file.path);
    return std::unexpected(failed(StageStep::commit, std::move(named.error())));
  }
  const fs::path staged =
      staging / staged_file_name(part.set_id, staged_name(part.kind, named->stored));
  if (auto moved = calls.files.rename(file.path, staged); !moved) {
    drop(file.path);
    return std::unexpected(failed(StageStep::move, std::move(moved.error())));
  }
  if (auto synced = calls.sync.directory(staging); !synced) {
    // The rename may not survive a power cut: the phone is told to send the part again.
    drop(staged);
    return std::unexpected(failed(StageStep::move, std::move(synced.error())));
  }
  // Copied out before *named moves into the index.
  std::string stored = named->stored;
  state_.stems.stage(part.set_id, std::move(*named));

  UploadPart staged_part = part;
  staged_part.stored_name = stored;
  // A failed commit leaves the file staged and its name held in the index; nothing is unlinked
  // here.
  if (auto committed = commit_part(state_, staged_part); !committed)
    return std::unexpected(failed(StageStep::commit, std::move(committed.error())));
  return stored;
}

}  // namespace fennimo::store
