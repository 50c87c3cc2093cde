#include "server/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

namespace fennimo::server {

boost::asio::io_context& shared_runtime() {
  // Never destroyed: the workers run until the process ends, as the server task does.
  static boost::asio::io_context* const context = [] {
    auto* io = new boost::asio::io_context();
    auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
        io->get_executor());
    (void)guard;
    const unsigned workers = std::max(8u, 2 * std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) std::thread([io] { io->run(); }).detach();
    return io;
  }();
  return *context;
}

}  // namespace fennimo::server
