#include "server/server_state.hpp"

namespace fennimo::server {

ServerState make_server_state(std::filesystem::path folder, const platform::Calls& calls) {
  auto shared = std::make_shared<SharedBackupFolder>();
  write(*shared, store::BackupFolder::open(std::move(folder), calls));
  return ServerState{std::move(shared), std::make_shared<Counter>(0), std::make_shared<Counter>(0),
                     calls};
}

void serve_as_is(const ServerState& state, std::filesystem::path folder) {
  write(*state.folder, store::BackupFolder::open(std::move(folder), state.calls));
}

}  // namespace fennimo::server
