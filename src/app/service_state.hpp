#pragma once

// The one managed application state. Each lock-protected field has a lock of its own; the
// folder and the counters are the very objects the transfer server shares.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/keep_awake.hpp"
#include "base/guarded.hpp"
#include "http/server.hpp"
#include "server/server_state.hpp"

namespace fennimo::app {

struct ServiceState {
  std::shared_ptr<server::SharedFolder> folder = std::make_shared<server::SharedFolder>();
  Guarded<std::optional<std::string>> lan_ip;
  Guarded<std::optional<KeepAwake>> keep_awake;
  std::shared_ptr<server::Counter> bytes_uploaded = std::make_shared<server::Counter>(0);
  std::shared_ptr<server::Counter> bytes_downloaded = std::make_shared<server::Counter>(0);
  Guarded<bool> folder_selected;
  Guarded<bool> running;
  // Canonical forms of the folders prepared for serving in this run of the program. Preparing
  // clears a folder's staging area, so a folder is prepared at most once: uploads that began
  // before a switch away from it may still be writing there.
  Guarded<std::set<std::filesystem::path>> prepared_folders;
  // The transfer server once started. The service runs until the program ends, so nothing
  // takes it back while the program runs; a state that goes (in a test) stops its server first.
  Guarded<std::optional<http::Server>> server;
};

}  // namespace fennimo::app
