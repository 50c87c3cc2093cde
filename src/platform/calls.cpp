/*
 * Binds each member of the Calls record to a thin POSIX wrapper that turns a failed call into an
 * error carrying the system's error, and hands out one shared record through system_calls(). The
 * fsyncs, file-time steps, file-system probe and upload file operations are reached only through
 * that record, so a test can pass its own in place of any call.
 */
#include "platform/calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  // O_DIRECTORY makes the open fail when the path is not a folder, so a plain file is never synced
  // in place of its folder.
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
  // The first entry is the access time and UTIME_OMIT leaves it as it is; the second sets the
  // modification time to the given seconds with zero nanoseconds.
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

Result<int> create_new_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error());
  return fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A write interrupted by a signal before it wrote any byte is retried rather than reported.
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    // A zero count with bytes still left would loop forever, so it ends the loop as an error.
    if (written == 0) return fail("write accepted no bytes");
    // A short write advances the view: 10 bytes with 4 written leaves 6 for the next call.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error());
  return {};
}

Status link_file(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return fail(os_error());
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  // A name that is already gone counts as removed, so removing the same name twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error());
  return {};
}

}  // namespace

const Calls& system_calls() {
  // A function-local static, built on the first call and shared by every caller after it.
  static const Calls calls{
      SyncCalls{fsync_fd, fsync_directory},
      FileTimeCalls{open_for_times, set_modification_time, close_fd, sleep_for,
                    modification_seconds},
      volume_fs_name,
      FileCalls{create_new_file, write_all, rename_file, link_file, remove_file},
  };
  return calls;
}

}  // namespace fennimo::platform
