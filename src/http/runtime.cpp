#include "http/runtime.hpp"

#include <algorithm>
#include <exception>

#include "base/log.hpp"

namespace fennimo::http {
namespace {

unsigned io_thread_count() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
}

// A handler that throws (Asio's own composed operations allocate as they go on, and memory can
// run out anywhere) ends only what it was doing: the thread goes on with the rest of its work.
void run_io(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::error(log::target::server, "connection failed: {}", e.what());
    } catch (...) {
      log::error(log::target::server, "connection failed: unknown exception");
    }
  }
}

}  // namespace

unsigned blocking_pool_threads() {
  return std::max(32u, 4 * std::thread::hardware_concurrency());
}

Runtime::Runtime() : pool_(blocking_pool_threads()) {
  for (unsigned i = 0; i < io_thread_count(); ++i) io_threads_.emplace_back();
  for (auto& thread : io_threads_) thread.thread = std::thread([&io = thread.io] { run_io(io); });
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
