#pragma once

// The one managed application state. Each lock-protected field has a lock of its own; the
// folder and the counters are the very objects the transfer server shares.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/keep_awake.hpp"
#include "base/guarded.hpp"
#include "http/server.hpp"
#include "server/server_state.hpp"

namespace fennimo::app {

struct ServiceState {
  // The folder the user chose, shown in the window and served from the next start on.
  Guarded<std::filesystem::path> folder;
  // The folder being served, shared with the transfer server.
  std::shared_ptr<server::SharedBackupFolder> served =
      std::make_shared<server::SharedBackupFolder>();
  Guarded<std::optional<std::string>> lan_ip;
  Guarded<std::optional<KeepAwake>> keep_awake;
  std::shared_ptr<server::Counter> bytes_uploaded = std::make_shared<server::Counter>(0);
  std::shared_ptr<server::Counter> bytes_downloaded = std::make_shared<server::Counter>(0);
  Guarded<bool> folder_selected;
  Guarded<bool> running;
  // The owners of the folders prepared for serving in this run of the program, by canonical
  // form. Preparing clears a folder's staging area, so a folder is prepared at most once:
  // uploads that began before a switch away from it may still be writing there, and a switch
  // back serves it through the same owner, its commit lock and its index.
  Guarded<std::map<std::filesystem::path, std::shared_ptr<store::BackupFolder>>> prepared_folders;
  // The transfer server once started. The service runs until the program ends, so nothing
  // takes it back while the program runs; a state that goes (in a test) stops its server first.
  Guarded<std::optional<http::Server>> server;
};

}  // namespace fennimo::app
