#pragma once

// A running server's threads: I/O threads, each running an io_context of its own, on which
// sockets only ever wait asynchronously; and a bounded blocking pool for the work that may stop a
// thread (disk writes and fsync, the database and its busy waits, the commit lock). A connection
// lives on one I/O thread for its whole life, so its completions never hop between threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fennimo::http {

// The completion token of every socket wait in a coroutine: a failure lands in `ec` and the
// coroutine goes on, instead of an exception.
inline auto on_error(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

// How many threads the blocking pool has; each may hold a database connection open.
unsigned blocking_pool_threads();

// The threads of one server, started when it is made. Whoever owns it ends what runs on it before
// it goes: the destructor lets the I/O threads finish their queued work, then joins them and
// the pool.
class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The first I/O thread's context: the listener runs there.
  boost::asio::io_context& listener_context() { return io_threads_.front().io; }
  // The I/O thread for the next connection (in turn over all of them).
  boost::asio::io_context& next_io_context();
  boost::asio::thread_pool& blocking_pool() { return pool_; }

 private:
  struct IoThread {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{
        io.get_executor()};
    std::thread thread;
  };
  std::deque<IoThread> io_threads_;
  std::atomic<std::size_t> next_{0};
  boost::asio::thread_pool pool_;
};

// `void` results are carried as std::monostate.
template <typename F>
using BlockingResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                          std::invoke_result_t<F&>>;

// Work running on the blocking pool, started by a connection and awaited by it later on its own
// I/O thread; meanwhile the connection may go on reading or writing. What the work touches must
// live until it is awaited: a connection always awaits the work it started.
template <typename T>
class BlockingJob {
 public:
  template <typename F>
  static BlockingJob start(const boost::asio::any_io_executor& io, boost::asio::thread_pool& pool,
                           F work) {
    BlockingJob job;
    job.shared_ = std::make_shared<Shared>(io);
    boost::asio::post(pool, [shared = job.shared_, work = std::move(work)]() mutable noexcept {
      // The result is left in place before the wake-up is posted, which orders it before the
      // I/O thread's look; that thread touches it only once `finished` is set there.
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          work();
          shared->value.emplace();
        } else {
          shared->value.emplace(work());
        }
      } catch (...) {
        shared->error = std::current_exception();
      }
      post_finished(std::move(shared));
    });
    return job;
  }

  // What follows is for the I/O thread that started the work, and for it alone.

  bool finished() const { return shared_->finished; }
  // The work's result once it has finished, left in place for result(); null before then, and
  // when the work threw.
  const T* finished_value() const {
    return shared_->finished && shared_->value ? &*shared_->value : nullptr;
  }
  // What the work threw, once it has finished; null when it returned.
  std::exception_ptr finished_error() const { return shared_->finished ? shared_->error : nullptr; }

  // Resumes once the work has finished or wake() has been called, so a connection can wait for
  // its job and something else at once. A wake with no one waiting is lost: a waiter looks at
  // what it waits for before each wait.
  boost::asio::awaitable<void> finished_or_woken() {
    if (shared_->finished) co_return;
    boost::system::error_code ignored;
    co_await shared_->wake.async_wait(on_error(ignored));
  }
  void wake() const { shared_->wake.cancel(); }

  boost::asio::awaitable<T> result() {
    while (!shared_->finished) co_await finished_or_woken();
    if (shared_->error) std::rethrow_exception(shared_->error);
    co_return std::move(*shared_->value);
  }

 private:
  struct Shared;

  // A failure to post would leave the connection waiting for good, and an exception here would
  // end the pool's thread and the process: the wake-up is posted again until memory allows.
  static void post_finished(std::shared_ptr<Shared> shared) noexcept {
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(2 * pause, max_pause)) {
      try {
        auto io = shared->wake.get_executor();
        boost::asio::post(io, [shared] {
          shared->finished = true;
          shared->wake.cancel();
        });
        return;
      } catch (...) {
        std::this_thread::sleep_for(pause);
      }
    }
  }
  static constexpr std::chrono::milliseconds max_pause{100};

  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& io)
        : wake(io, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
  };
  std::shared_ptr<Shared> shared_;
};

// Runs `work` on the blocking pool and resumes on the calling connection's thread with its result.
template <typename F>
boost::asio::awaitable<BlockingResult<F>> run_blocking(boost::asio::thread_pool& pool, F work) {
  auto io = co_await boost::asio::this_coro::executor;
  auto job = BlockingJob<BlockingResult<F>>::start(io, pool, std::move(work));
  co_return co_await job.result();
}

}  // namespace fennimo::http
