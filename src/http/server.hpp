#pragma once

// A running HTTP server: bound, accepting and serving HTTP/1.1 connections on its own I/O threads
// until its owner lets it go (the threading rule: server.cpp).

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "http/router.hpp"
#include "http/server_options.hpp"

namespace fennimo::http {

struct Running;

class Server {
 public:
  explicit Server(std::unique_ptr<Running> running);
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  // Stops accepting, closes every connection and waits until each has ended, then ends the
  // server's threads.
  ~Server();

  // The port bound (the one the system picked for port 0).
  std::uint16_t port() const;

 private:
  std::unique_ptr<Running> running_;
};

// Binds "IPv4:port" (no name lookup, backlog 128; a port another socket listens on fails), logs
// "HTTP 服务启动在 {}" and serves `router`. The error is the whole text
// "无法绑定 {}（端口可能被占用）: {}", the system's error written "{} (os error {})". Raises the
// open-file limit first; without a connection cap in `options`, the cap follows from that limit
// and from the transfer budget.
Result<Server> start_server(Router router, std::string_view address, ServerOptions options = {});

}  // namespace fennimo::http
