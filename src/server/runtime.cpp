#include "server/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

namespace fennimo::server {
namespace {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{
      io.get_executor()};
};

}  // namespace

boost::asio::io_context& shared_runtime() {
  // Never destroyed: the workers run until the process ends, as the server task does.
  static Runtime* const runtime = [] {
    auto* created = new Runtime();
    const unsigned workers = std::max(8u, 2 * std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i)
      std::thread([created] { created->io.run(); }).detach();
    return created;
  }();
  return runtime->io;
}

}  // namespace fennimo::server
