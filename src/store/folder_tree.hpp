#pragma once

// Every name that the system creates or reads inside a backup folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace fennimo::store::tree {

inline constexpr std::string_view origin_dir = "origin";
inline constexpr std::string_view compressed_dir = "compressed";
inline constexpr std::string_view staging_dir = "staging";
inline constexpr std::string_view database_file = "uploads.db";
inline constexpr std::string_view wal_suffix = "-wal";
inline constexpr std::string_view shm_suffix = "-shm";
inline constexpr std::string_view journal_suffix = "-journal";
inline constexpr std::string_view corrupt_copy_prefix = "uploads.db.corrupt.";
// Beside the database: the new database that a rebuild writes, renamed to `database_file` only
// once it is complete. Found at a start, it says that a rebuild was cut short.
inline constexpr std::string_view rebuild_file = "uploads.db.rebuilding";
inline constexpr std::string_view temp_upload_prefix = ".upload_tmp_";
// Beside a month-folder file that a commit is replacing: its second name, kept until the commit
// has either succeeded or put the file back.
inline constexpr std::string_view replaced_file_prefix = ".replaced_";
// In `staging`: what a commit that replaces files is about to do, written before its first move
// and removed once its record is written, so that a start can put a cut commit's set back whole.
inline constexpr std::string_view commit_journal_file = ".commit_journal";
inline constexpr std::string_view commit_journal_draft = ".commit_journal.draft";
// The journal of a commit that a start has decided to undo, until the undoing is complete.
inline constexpr std::string_view commit_undo_journal = ".commit_journal.undo";
inline constexpr std::string_view legacy_records_file = "data.json";
inline constexpr std::string_view legacy_records_backup = "data.json.backup";

inline std::filesystem::path database_path(const std::filesystem::path& folder) {
  return folder / database_file;
}
inline std::filesystem::path origin_path(const std::filesystem::path& folder) {
  return folder / origin_dir;
}
inline std::filesystem::path compressed_path(const std::filesystem::path& folder) {
  return folder / compressed_dir;
}
inline std::filesystem::path staging_path(const std::filesystem::path& folder) {
  return folder / staging_dir;
}

// Whether anything lies under the name, a link that points nowhere included.
inline bool lies_at(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// The second name of `file` while a commit replaces it; none when the name would pass the 255
// bytes a file name may have.
inline std::optional<std::filesystem::path> replaced_aside_path(const std::filesystem::path& file) {
  std::string name(replaced_file_prefix);
  name += file.filename().string();
  if (name.size() > 255) return std::nullopt;
  return file.parent_path() / name;
}

}  // namespace fennimo::store::tree
