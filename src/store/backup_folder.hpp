#pragma once

// The one owner of a backup folder while it is served: its path, the lock that serialises its
// commits, what this run has synced, and the index of the stems on disk. Every change the server
// makes in the folder's month trees and staging area goes through it, so the index stays what
// the disk holds. A folder switch makes a new one; the program keeps one per folder it prepared.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/calls.hpp"
#include "platform/unique_fd.hpp"
#include "store/month_scan.hpp"
#include "store/set_commit.hpp"
#include "store/upload_part.hpp"

namespace fennimo::store {

// The file an upload received, written and still open, not yet synced.
struct ReceivedFile {
  std::filesystem::path path;
  platform::UniqueFd fd;
};

// Where staging a part failed: its file could not be made durable, the staging folder could not
// be made, the file could not be moved into it (or the move made durable), or recording or
// committing failed.
enum class StageStep { flush, staging_folder, move, commit };
struct StageFailure {
  StageStep step;
  Error error;
};

class BackupFolder {
 public:
  // Opens `folder` for serving: the index from `listing` (the start's walk of both month trees)
  // and the records of its database. A database that cannot be read indexes no records.
  static std::shared_ptr<BackupFolder> open(std::filesystem::path folder,
                                            const platform::Calls& calls,
                                            const FolderListing& listing);
  // The same, walking the month trees itself.
  static std::shared_ptr<BackupFolder> open(std::filesystem::path folder,
                                            const platform::Calls& calls);

  BackupFolder(std::filesystem::path folder, const platform::Calls& calls, StemIndex stems);
  BackupFolder(const BackupFolder&) = delete;
  BackupFolder& operator=(const BackupFolder&) = delete;

  const std::filesystem::path& path() const { return state_.folder; }
  std::filesystem::path database_path() const;

  // Takes over an uploaded part's file: syncs it, gives the part its stored name, moves it into
  // staging under its staged name and syncs that, records the part, and commits its set when it
  // is complete. `part.stored_name` is the name it was sent under; the result is the name it is
  // stored under, which the downloads find. The file is gone from its path on every return.
  std::expected<std::string, StageFailure> stage_part(ReceivedFile file, const UploadPart& part);

  // The month folder of a recorded file, by the name as the download asked for it.
  std::optional<std::string> lookup_subdir(std::string_view file_name) const;

 private:
  std::mutex commit_lock_;
  CommitState state_;  // under commit_lock_
};

}  // namespace fennimo::store
