/*
 * Starts the service in a fixed order: it prepares the folder the state currently names, writes
 * the prepared owner into the shared holder, and only then builds the router and binds. No request
 * can see the unprepared owner, and a storage failure returns before any socket exists. Each
 * failure records which step failed.
 */
#include "server/transfer_server.hpp"

#include "base/log.hpp"
#include "server/routes.hpp"
#include "store/preparation.hpp"

namespace fennimo::server {

std::expected<http::Server, StartFailure> run_server(const ServerState& state,
                                                     std::string_view address,
                                                     http::ServerOptions options) {
  // Folders, integrity check and rebuild, schema, staging cleared, the earlier record file
  // imported, records without files removed.
  auto prepared = store::prepare_for_service(current_folder(state), state.calls);
  if (!prepared) {
    log::error(log::target::lib, "启动失败：初始化存储失败: {}", os_error_text(prepared.error()));
    return std::unexpected(StartFailure{StartFailure::Step::storage, std::move(prepared.error())});
  }
  // The router's handlers share this holder, so every request reads the prepared owner.
  write(*state.folder, std::move(*prepared));
  auto served = http::start_server(build_router(state), address, options);
  if (!served) {
    log::error(log::target::lib, "{}", served.error().message);
    return std::unexpected(StartFailure{StartFailure::Step::bind, std::move(served.error())});
  }
  return std::move(*served);
}

}  // namespace fennimo::server
