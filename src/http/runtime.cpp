#include "http/runtime.hpp"

#include <algorithm>

namespace fennimo::http {
namespace {

unsigned io_thread_count() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
}

}  // namespace

unsigned blocking_pool_threads() {
  return std::max(32u, 4 * std::thread::hardware_concurrency());
}

Runtime::Runtime() : pool_(blocking_pool_threads()) {
  for (unsigned i = 0; i < io_thread_count(); ++i) io_threads_.emplace_back();
  for (auto& thread : io_threads_) thread.thread = std::thread([&io = thread.io] { io.run(); });
}

Runtime::~Runtime() {
  // Work already queued still runs (a pool job's result posted back, a socket closed); nothing
  // new is waited for.
  for (auto& thread : io_threads_) thread.keep_running.reset();
  pool_.join();
  for (auto& thread : io_threads_) {
    thread.io.stop();
    thread.thread.join();
  }
}

boost::asio::io_context& Runtime::next_io_context() {
  return io_threads_[next_.fetch_add(1, std::memory_order_relaxed) % io_threads_.size()].io;
}

}  // namespace fennimo::http
