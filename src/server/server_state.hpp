#pragma once

// The transfer server's shared state: shared references, never copies of what they name.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/guarded.hpp"
#include "platform/calls.hpp"

namespace fennimo::server {

// The backup folder path, shared between the application state and every request.
using SharedFolder = Guarded<std::filesystem::path>;

using Counter = std::atomic<std::uint64_t>;

struct ServerState {
  std::shared_ptr<SharedFolder> folder;
  std::shared_ptr<std::mutex> commit_lock;
  std::shared_ptr<Counter> bytes_uploaded;
  std::shared_ptr<Counter> bytes_downloaded;
  // Every sync and file time of an upload goes through these; they outlive the server.
  std::reference_wrapper<const platform::Calls> calls;
};

// A state with its own folder and counters, for tools and tests that run without the program.
ServerState make_server_state(std::filesystem::path folder, const platform::Calls& calls);

// The folder every request reads afresh: a copy taken under its lock, which is held for
// nothing else. A folder set with `write(*state.folder, ...)` is served from the next read on.
inline std::filesystem::path current_folder(const ServerState& state) {
  return read(*state.folder);
}

}  // namespace fennimo::server
