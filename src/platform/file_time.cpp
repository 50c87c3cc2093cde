/*
 * Supplies the POSIX calls behind one attempt to set a file's modification time, gathered into a
 * shared record with a real sleep for the pause between attempts, and a stat-based reader of the
 * time a file holds. The record is built on first use.
 */
#include "platform/file_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace fennimo::platform {
namespace {

Result<int> open_for_times(const std::filesystem::path& path) {
  // Changing times needs ownership, not write access, so a read-only open serves.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(os_error());
  return fd;
}

Status set_modification_time(int fd, std::int64_t unix_seconds) {
  // UTIME_OMIT in the first slot keeps the access time; the second slot writes whole seconds with
  // zero nanoseconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_seconds), 0}};
  if (::futimens(fd, times) != 0) return fail(os_error());
  return {};
}

Status close_fd(int fd) {
  if (::close(fd) != 0) return fail(os_error());
  return {};
}

void sleep_for(std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause);
}

}  // namespace

Result<std::int64_t> modification_seconds(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error());
  // Only the seconds are returned and the nanoseconds dropped, so a value written in whole seconds
  // reads back equal.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

const FileTimeCalls& system_file_time_calls() {
  static const FileTimeCalls calls{open_for_times, set_modification_time, close_fd, sleep_for};
  return calls;
}

}  // namespace fennimo::platform
