#include "server/listener.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "server/connection.hpp"
#include "server/runtime.hpp"

namespace fennimo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool is_per_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

using LiveCount = std::atomic<std::size_t>;

// One connection counted as live for as long as it is served.
class LiveSlot {
 public:
  explicit LiveSlot(std::shared_ptr<LiveCount> live) : live_(std::move(live)) { ++*live_; }
  LiveSlot(LiveSlot&& other) noexcept = default;
  LiveSlot& operator=(LiveSlot&&) = delete;
  ~LiveSlot() {
    if (live_) --*live_;
  }

 private:
  std::shared_ptr<LiveCount> live_;
};

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ServerState state,
                                  ServerOptions options) {
  const std::size_t cap = options.connection_cap.value_or(1);
  const auto shared_options = std::make_shared<const ServerOptions>(options);
  const auto live = std::make_shared<LiveCount>(0);
  // One warn record for each run of refused connections, not one per connection.
  bool refusing = false;
  for (;;) {
    boost::system::error_code ec;
    auto& io = next_io_context();
    tcp::socket socket = co_await acceptor.async_accept(io, on_error(ec));
    if (ec) {
      if (is_per_connection_error(ec)) continue;
      log::error(log::target::server, "accept error: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(on_error(ec));
      continue;
    }
    if (live->load() >= cap) {
      if (!refusing) log::warn(log::target::server, "连接数已达上限 {}，新连接被立即关闭", cap);
      refusing = true;
      socket.close(ec);
      continue;
    }
    refusing = false;
    asio::co_spawn(
        io,
        [socket = std::move(socket), state, shared_options,
         slot = LiveSlot(live)]() mutable -> asio::awaitable<void> {
          try {
            co_await serve_connection(std::move(socket), std::move(state), *shared_options);
          } catch (const std::exception& e) {
            log::error(log::target::server, "connection failed: {}", e.what());
          }
        },
        asio::detached);
  }
}

}  // namespace fennimo::server
