#include "app/service_launch.hpp"

#include "server/http_server.hpp"
#include "store/consistency.hpp"
#include "store/folder_tree.hpp"
#include "store/migrate.hpp"
#include "store/preparation.hpp"
#include "store/storage_init.hpp"

namespace fennimo::app {

Status prepare_for_start(const std::filesystem::path& folder) {
  return store::prepare_for_service(folder);
}

Status prepare_for_switch(const std::filesystem::path& folder) {
  if (auto ready = store::init_storage(folder); !ready) return ready;
  const auto db = store::tree::database_path(folder);
  store::migrate_from_json(folder, db);
  store::check_consistency(folder, db);
  return {};
}

Status bind_and_serve(const std::string& address, server::ServerState state) {
  auto bound = server::bind_server(address);
  if (!bound) return std::unexpected(bound.error());
  server::spawn_server(std::move(state), std::move(*bound));
  return {};
}

}  // namespace fennimo::app
