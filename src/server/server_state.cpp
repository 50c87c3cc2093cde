#include "server/server_state.hpp"

namespace fennimo::server {

ServerState make_server_state(std::filesystem::path folder, const platform::Calls& calls) {
  auto shared = std::make_shared<SharedFolder>();
  shared->value = std::move(folder);
  return ServerState{std::move(shared), std::make_shared<std::mutex>(),
                     std::make_shared<Counter>(0), std::make_shared<Counter>(0), calls};
}

std::filesystem::path folder_path(SharedFolder& folder) {
  return read(folder);
}

std::filesystem::path current_folder(const ServerState& state) {
  return folder_path(*state.folder);
}

void set_folder_path(SharedFolder& folder, std::filesystem::path path) {
  write(folder, std::move(path));
}

}  // namespace fennimo::server
