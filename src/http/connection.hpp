#pragma once

// One accepted connection: its HTTP/1.1 requests one after the other, on its own I/O thread.

#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/server_options.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              ServerState state, const ServerOptions& options);

}  // namespace fennimo::server
