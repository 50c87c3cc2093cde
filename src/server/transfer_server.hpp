#pragma once

// The server task: the backup folder prepared, the listening socket bound, the LAN interface
// served, in one step, for the program, fennimo-serve and the tests alike.

#include <expected>
#include <string_view>

#include "base/error.hpp"
#include "http/server.hpp"
#include "http/server_options.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

inline constexpr std::string_view default_listen_address = "0.0.0.0:5100";

struct StartFailure {
  enum class Step { storage, bind };
  Step step;
  Error
      error;  // the preparation's error, or the whole bind text "无法绑定 {}（端口可能被占用）: {}"
};

// Prepares the state's folder as every service start does (store::prepare_for_service), puts the
// prepared folder's owner into the state in place of the one it held, then binds `address` and
// serves until the returned value goes. A failure is logged at error level, target fennimo_lib:
// "启动失败：初始化存储失败: {}", or the bind's text as it stands.
std::expected<http::Server, StartFailure> run_server(const ServerState& state,
                                                     std::string_view address,
                                                     http::ServerOptions options = {});

}  // namespace fennimo::server
