#pragma once

// The shared asynchronous runtime: one io_context run by a fixed set of worker threads, started
// on first use and kept until the process ends. Handlers may block a worker (disk, database,
// the commit lock), so there are more workers than cores.

#include <boost/asio/io_context.hpp>

namespace fennimo::server {

boost::asio::io_context& shared_runtime();

}  // namespace fennimo::server
