#pragma once

// The listening socket's accept loop: each accepted connection is served on an I/O thread of its
// own choosing, up to the connection cap.

#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/server_options.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

// `options.connection_cap` must be set.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         ServerState state, ServerOptions options);

}  // namespace fennimo::server
