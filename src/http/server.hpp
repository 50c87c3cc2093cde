#pragma once

// The server task: bind a listening socket, then accept and serve HTTP/1.1 connections on the
// server's I/O threads until the process ends (the threading rule: http_server.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/server_options.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

inline constexpr std::string_view default_listen_address = "0.0.0.0:5100";

struct Listener;
struct ListenerDeleter {
  void operator()(Listener* listener) const noexcept;
};

// A bound, listening socket that nothing accepts on yet.
struct BoundServer {
  std::unique_ptr<Listener, ListenerDeleter> listener;
  std::string address;  // the address text as given
  std::uint16_t port() const;
};

// Binds "IPv4:port" (no name lookup, backlog 128; a port another socket listens on fails) and logs
// "HTTP 服务启动在 {}". The error is the whole text "无法绑定 {}（端口可能被占用）: {}", the
// system's error written "{} (os error {})".
Result<BoundServer> bind_server(std::string_view address);

// Accepts and serves, detached, until the process ends. Raises the open-file limit first; without
// a connection cap in `options`, the cap follows from that limit.
void spawn_server(ServerState state, BoundServer bound, ServerOptions options = {});

// The detached server task: bind, then serve; a failed bind is logged (target fennimo_lib) and
// ends the task.
void run_server(ServerState state, std::string address = std::string(default_listen_address));

}  // namespace fennimo::server
