/*
 * Wraps the store's preparation of a backup folder and the start of the transfer server. The two
 * preparation entry points differ only in whether a failure is logged, and binding happens before
 * the server task is spawned, so a bind failure returns before anything is served.
 */
#include "app/service_launch.hpp"

#include "base/log.hpp"
#include "server/http_server.hpp"
#include "store/preparation.hpp"

namespace fennimo::app {

Status prepare_for_start(const std::filesystem::path& folder) {
  // Any failure goes back to the caller unchanged; logging here does not alter the returned
  // status.
  auto prepared = store::prepare_for_service(folder);
  if (!prepared)
    log::error(log::target::lib, "启动失败：初始化存储失败: {}", prepared.error().message);
  return prepared;
}

Status prepare_for_switch(const std::filesystem::path& folder) {
  return store::prepare_for_service(folder);
}

// `state` is moved into the spawned task only after a successful bind; on failure it is simply
// dropped with this call.
Status bind_and_serve(const std::string& address, server::ServerState state) {
  auto bound = server::bind_server(address);
  if (!bound) return std::unexpected(bound.error());
  server::spawn_server(std::move(state), std::move(*bound));
  return {};
}

}  // namespace fennimo::app
