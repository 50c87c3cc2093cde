#pragma once

// The platform calls that a test must be able to fail or watch, in one record: the syncs that
// make a change survive a power cut, the steps of setting a placed file's time, the question
// which file system holds a folder, and the writes and renames of the files an upload brings. The
// program runs on `system_calls()`; the record is handed in where a backup folder is prepared and
// served, and everything the store and the server do with the disk's durability, file times and
// volume goes through it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace fennimo::platform {

struct SyncCalls {
  // fsync of an open file: its bytes are on the disk when this returns.
  std::function<Status(int fd)> file;
  // fsync of a folder, so the renames and creations inside it are on the disk.
  std::function<Status(const std::filesystem::path& folder)> directory;
};

// The calls of one file-time attempt. They stand in for opening the file for attribute writes,
// writing its times and closing it again; Linux keeps no settable creation time, so only the
// modification time is written and the access time is left alone.
struct FileTimeCalls {
  // Opens an existing file so that its times can be written; the result is a descriptor.
  std::function<Result<int>(const std::filesystem::path&)> open;
  // Sets the modification time to `unix_seconds`, leaving the access time unchanged.
  std::function<Status(int fd, std::int64_t unix_seconds)> set_time;
  // Closes what `open` returned, exactly once.
  std::function<Status(int fd)> close;
  // The pause between two attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The modification time the file holds now, in whole seconds (links followed), read back
  // after a successful write because a file system may keep another one without an error.
  std::function<Result<std::int64_t>(const std::filesystem::path&)> read_time;
};

// The calls that change names in a backup folder and write the files an upload brings, so that a
// test can fail any one of them the way a full or failing disk would.
struct FileCalls {
  // Creates a new file for writing (O_EXCL: an existing name is an error); the result is a
  // descriptor that the caller closes.
  std::function<Result<int>(const std::filesystem::path&)> create;
  // Writes all of `bytes` at the descriptor's position.
  std::function<Status(int fd, std::string_view bytes)> write;
  // rename(2): `to` is replaced when it exists.
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // link(2): a second name for an existing file; an existing `link` is an error.
  std::function<Status(const std::filesystem::path& existing, const std::filesystem::path& link)>
      link;
  // unlink(2); a name that is not there is no error.
  std::function<Status(const std::filesystem::path&)> remove;
};

// The type name of the file system that holds a path ("ext4", "vfat", ...); none when it cannot
// be told.
using FsNameProbe = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct Calls {
  SyncCalls sync;
  FileTimeCalls file_time;
  FsNameProbe volume_fs_name;
  FileCalls files;
};

// fsync(2) of the descriptor and of the folder opened read-only; open(2), futimens(2) with
// UTIME_OMIT for the access time, close(2), a real sleep and stat(2); `volume_fs_name` of
// volume.hpp; open(2) with O_CREAT | O_EXCL, write(2) until done, rename(2), link(2) and
// unlink(2).
const Calls& system_calls();

}  // namespace fennimo::platform
