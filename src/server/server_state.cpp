#include "server/server_state.hpp"

namespace fennimo::server {

ServerState make_server_state(std::filesystem::path folder) {
  auto shared = std::make_shared<SharedFolder>();
  write(*shared, std::move(folder));
  return ServerState{std::move(shared), std::make_shared<std::mutex>(),
                     std::make_shared<Counter>(0), std::make_shared<Counter>(0)};
}

}  // namespace fennimo::server
