/*
 * Sends file and folder syncs through whichever SyncCalls record is installed, or the system's
 * when none is. SyncCallsOverride installs its own copy on construction and restores the previous
 * pointer on destruction, so overrides nest and must end in the reverse order of their start.
 */
#include "platform/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "platform/unique_fd.hpp"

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

// None: the system's calls.
std::atomic<const SyncCalls*> installed{nullptr};

const SyncCalls& active_calls() {
  // One load per call, so a sync already under way keeps the record it read.
  const SyncCalls* calls = installed.load();
  return calls ? *calls : system_sync_calls();
}

}  // namespace

const SyncCalls& system_sync_calls() {
  static const SyncCalls calls{fsync_fd, fsync_directory};
  return calls;
}

// SYNC_FILE_RANGE_WRITE only starts the writeback of the range's dirty pages and does not wait;
// the result is dropped.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

Status sync_file(int fd) {
  return active_calls().file(fd);
}

Status sync_directory(const std::filesystem::path& folder) {
  return active_calls().directory(folder);
}

SyncCallsOverride::SyncCallsOverride(SyncCalls calls)
    : calls_(std::move(calls)), previous_(installed.exchange(&calls_)) {}

SyncCallsOverride::~SyncCallsOverride() {
  installed.store(previous_);
}

}  // namespace fennimo::platform
