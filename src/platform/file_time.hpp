#pragma once

// Setting a placed file's time from the phone's file date. The three calls stand in for opening
// the file for attribute writes, writing its times and closing it again; Linux keeps no settable
// creation time, so only the modification time is written and the access time is left alone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace fennimo::platform {

// A failed system call: the errno value and the system's text for it.
struct OsError {
  int code;
  std::string message;
};

OsError os_error(int code);

// The calls of one file-time attempt, replaceable so that tests can make any step fail and can
// skip the real pauses between attempts.
struct FileTimeCalls {
  // Opens an existing file so that its times can be written; the result is a descriptor.
  std::function<std::expected<int, OsError>(const std::filesystem::path&)> open;
  // Sets the modification time to `unix_seconds`, leaving the access time unchanged.
  std::function<std::expected<void, OsError>(int fd, std::int64_t unix_seconds)> set_time;
  // Closes what `open` returned, exactly once.
  std::function<std::expected<void, OsError>(int fd)> close;
  // The pause between two attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// open(2), futimens(2) with UTIME_OMIT for the access time, close(2), and a real sleep.
const FileTimeCalls& system_file_time_calls();

// The modification time the file holds now, in whole seconds (links followed).
std::expected<std::int64_t, OsError> modification_seconds(const std::filesystem::path& path);

}  // namespace fennimo::platform
