#pragma once

// Making file-system changes survive a power cut: data first, then the folder entry.
//
// Every sync of the program goes through the calls installed here, so that a test can make any
// of them fail, or watch that none is left out.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.hpp"

namespace fennimo::platform {

// fsync of an open file: its bytes are on the disk when this returns.
Status sync_file(int fd);

// Starts writing the byte range of an open file to the disk without waiting for it, so that a
// later sync_file has less left to do. A failure changes nothing and is not reported.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// fsync of a folder, so the renames and creations inside it are on the disk.
Status sync_directory(const std::filesystem::path& folder);

struct SyncCalls {
  std::function<Status(int fd)> file;
  std::function<Status(const std::filesystem::path& folder)> directory;
};

// fsync(2) of the descriptor, and of the folder opened read-only.
const SyncCalls& system_sync_calls();

// Makes `sync_file` and `sync_directory` use `calls` for the whole process until destroyed.
// Installed before the syncs it should see begin, and destroyed after they have ended.
class SyncCallsOverride {
 public:
  explicit SyncCallsOverride(SyncCalls calls);
  ~SyncCallsOverride();
  SyncCallsOverride(const SyncCallsOverride&) = delete;
  SyncCallsOverride& operator=(const SyncCallsOverride&) = delete;

 private:
  SyncCalls calls_;
  const SyncCalls* previous_;
};

}  // namespace fennimo::platform
