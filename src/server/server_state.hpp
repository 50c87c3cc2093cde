#pragma once

// The transfer server's shared state: shared references, never copies of what they name.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/guarded.hpp"
#include "platform/calls.hpp"
#include "store/backup_folder.hpp"

namespace fennimo::server {

// The backup folder being served, shared between the application and every request. A folder
// switch puts another owner in; a request keeps the one it took.
using SharedBackupFolder = Guarded<std::shared_ptr<store::BackupFolder>>;

using Counter = std::atomic<std::uint64_t>;

struct ServerState {
  std::shared_ptr<SharedBackupFolder> folder;
  std::shared_ptr<Counter> bytes_uploaded;
  std::shared_ptr<Counter> bytes_downloaded;
  // Every sync, rename and file time of an upload goes through these; they outlive the server.
  std::reference_wrapper<const platform::Calls> calls;
};

// A state with its own counters serving `folder` as it is, not prepared, for tools and tests
// that run without the program.
ServerState make_server_state(std::filesystem::path folder, const platform::Calls& calls);

// A state with its own counters that names `folder` for run_server to prepare, by an owner that
// knows nothing of it yet; the prepared owner takes its place, so the folder is walked once.
ServerState make_server_state_to_prepare(std::filesystem::path folder,
                                         const platform::Calls& calls);

// Serves `folder` as it lies from the next request on, indexed but not prepared: for tools and
// tests that switch folders without the program, which switches to a prepared owner.
void serve_as_is(const ServerState& state, std::filesystem::path folder);

// The folder every request reads afresh: a reference taken under its lock, which is held for
// nothing else. None before a folder is served.
inline std::shared_ptr<store::BackupFolder> current_backup_folder(const ServerState& state) {
  return read(*state.folder);
}

// The path of the folder being served; empty before there is one.
inline std::filesystem::path current_folder(const ServerState& state) {
  const auto folder = current_backup_folder(state);
  return folder ? folder->path() : std::filesystem::path();
}

}  // namespace fennimo::server
