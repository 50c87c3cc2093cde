#include "app/service_launch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/unique_fd.hpp"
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

namespace {
std::vector<platform::UniqueFd>& held_sockets() {
  static std::vector<platform::UniqueFd> sockets;
  return sockets;
}
}  // namespace

Status bind_and_serve(const std::string& address, server::ServerState) {
  const auto colon = address.rfind(':');
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr);
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    const int e = errno;
    return fail(fmt::format("无法绑定 {}（端口可能被占用）: {} (os error {})", address,
                            std::strerror(e), e));
  }
  held_sockets().push_back(std::move(fd));
  return {};
}

}  // namespace fennimo::app
