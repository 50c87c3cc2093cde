#pragma once

// One accepted connection: its HTTP/1.1 requests one after the other, on its own I/O thread.

#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/server_options.hpp"
#include "http/transfer_budget.hpp"

namespace fennimo::http {

// Each request goes to its route the way the route says its handler runs; disk and database
// work runs on `pool`, and what the transfers hold is counted against `budget`.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              LiveConnections::Entry& entry, const Router& router,
                                              const ServerOptions& options,
                                              boost::asio::thread_pool& pool,
                                              TransferBudget& budget);

}  // namespace fennimo::http
