#pragma once

// Setting a placed file's time from the phone's file date. The three calls stand in for opening
// the file for attribute writes, writing its times and closing it again; Linux keeps no settable
// creation time, so only the modification time is written and the access time is left alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.hpp"

namespace fennimo::platform {

// The calls of one file-time attempt, replaceable so that tests can make any step fail and can
// skip the real pauses between attempts.
struct FileTimeCalls {
  // Opens an existing file so that its times can be written; the result is a descriptor.
  std::function<Result<int>(const std::filesystem::path&)> open;
  // Sets the modification time to `unix_seconds`, leaving the access time unchanged.
  std::function<Status(int fd, std::int64_t unix_seconds)> set_time;
  // Closes what `open` returned, exactly once.
  std::function<Status(int fd)> close;
  // The pause between two attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// open(2), futimens(2) with UTIME_OMIT for the access time, close(2), and a real sleep.
const FileTimeCalls& system_file_time_calls();

// The modification time the file holds now, in whole seconds (links followed).
Result<std::int64_t> modification_seconds(const std::filesystem::path& path);

}  // namespace fennimo::platform
