#include "server/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace fennimo::server {
namespace {

struct IoThread {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{
      io.get_executor()};
};

struct Runtime {
  std::deque<IoThread> io_threads;
  std::atomic<std::size_t> next{0};
  boost::asio::thread_pool pool;

  Runtime(unsigned io_count, unsigned pool_threads) : pool(pool_threads) {
    for (unsigned i = 0; i < io_count; ++i) io_threads.emplace_back();
    for (auto& thread : io_threads) std::thread([&thread] { thread.io.run(); }).detach();
  }
};

unsigned io_thread_count() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
}

Runtime& runtime() {
  // Never destroyed: the threads run until the process ends, as the server task does.
  static Runtime* const created = new Runtime(io_thread_count(), blocking_pool_threads());
  return *created;
}

}  // namespace

unsigned blocking_pool_threads() {
  return std::max(32u, 4 * std::thread::hardware_concurrency());
}

boost::asio::io_context& shared_runtime() {
  return runtime().io_threads.front().io;
}

boost::asio::io_context& next_io_context() {
  auto& threads = runtime().io_threads;
  return threads[runtime().next.fetch_add(1, std::memory_order_relaxed) % threads.size()].io;
}

boost::asio::thread_pool& blocking_pool() {
  return runtime().pool;
}

}  // namespace fennimo::server
