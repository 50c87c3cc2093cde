#include "platform/calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/unique_fd.hpp"
#include "platform/volume.hpp"

namespace fennimo::platform {
namespace {

Status fsync_fd(int fd) {
  if (::fsync(fd) != 0) return fail(os_error());
  return {};
}

Status fsync_directory(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error());
  return fsync_fd(fd.get());
}

Result<int> open_for_times(const std::filesystem::path& path) {
  // Changing times needs ownership, not write access, so a read-only open serves.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(os_error());
  return fd;
}

Status set_modification_time(int fd, std::int64_t unix_seconds) {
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

Result<std::int64_t> modification_seconds(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error());
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

}  // namespace

const Calls& system_calls() {
  static const Calls calls{
      SyncCalls{fsync_fd, fsync_directory},
      FileTimeCalls{open_for_times, set_modification_time, close_fd, sleep_for,
                    modification_seconds},
      volume_fs_name,
  };
  return calls;
}

}  // namespace fennimo::platform
