#pragma once

// The transfer server's shared state: four shared references, never copies of what they name.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/guarded.hpp"

namespace fennimo::server {

// The backup folder path, shared between the application state and every request.
using SharedFolder = Guarded<std::filesystem::path>;

using Counter = std::atomic<std::uint64_t>;

struct ServerState {
  std::shared_ptr<SharedFolder> folder;
  std::shared_ptr<std::mutex> commit_lock;
  std::shared_ptr<Counter> bytes_uploaded;
  std::shared_ptr<Counter> bytes_downloaded;
};

// A state with its own folder and counters, for tools and tests that run without the program.
ServerState make_server_state(std::filesystem::path folder);

// The folder every request reads afresh: a copy taken under its lock, which is held for
// nothing else. A folder set with `write(*state.folder, ...)` is served from the next read on.
inline std::filesystem::path current_folder(const ServerState& state) {
  return read(*state.folder);
}

}  // namespace fennimo::server
