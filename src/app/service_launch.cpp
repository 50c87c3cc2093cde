#include "app/service_launch.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "server/http_server.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"

namespace fennimo::app {

// TEMPORARY until the store preparation and the server frame land.
Status prepare_folder(const std::filesystem::path& folder) {
  for (const auto* dir : {&store::tree::origin_dir, &store::tree::compressed_dir,
                          &store::tree::staging_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(folder / *dir, ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  if (auto opened = store::open_database(store::tree::database_path(folder)); !opened)
    log::error(log::target::server, "数据库初始化失败: {}", opened.error().message);
  return {};
}

Status bind_and_serve(const std::string& address, server::ServerState state) {
  auto bound = server::bind_server(address);
  if (!bound) return std::unexpected(bound.error());
  server::spawn_server(std::move(state), std::move(*bound));
  return {};
}

}  // namespace fennimo::app
