#include "http/listener.hpp"

#include <chrono>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "http/connection.hpp"
#include "http/runtime.hpp"
#include "http/transfer_budget.hpp"
#include "platform/address_space.hpp"

namespace fennimo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool is_per_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

}  // namespace

LiveConnections::Slot::Slot(LiveConnections& live, std::shared_ptr<Entry> entry)
    : live_(&live), entry_(std::move(entry)) {}

LiveConnections::Slot::Slot(Slot&& other) noexcept
    : live_(other.live_), entry_(std::move(other.entry_)) {}

LiveConnections::Slot::~Slot() {
  if (!entry_) return;
  std::lock_guard lock(live_->mutex_);
  live_->entries_.erase(entry_);
  live_->changed_.notify_all();
}

LiveConnections::Slot LiveConnections::add(const asio::any_io_executor& io) {
  auto entry = std::make_shared<Entry>(Entry{io});
  std::lock_guard lock(mutex_);
  entries_.insert(entry);
  return Slot(*this, std::move(entry));
}

std::size_t LiveConnections::count() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void LiveConnections::close_all() {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    asio::post(entry->io, [entry] {
      entry->closing = true;
      boost::system::error_code ignored;
      if (entry->socket != nullptr) entry->socket->close(ignored);
    });
  }
}

void LiveConnections::wait_until_none() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return entries_.empty(); });
}

// Serves one accepted connection until it ends. A failure inside it (memory that ran out, above
// all) ends that connection alone.
asio::awaitable<void> serve_accepted(tcp::socket socket, ListenerContext context,
                                     LiveConnections::Slot slot) {
  if (slot.entry().closing) co_return;
  try {
    co_await serve_connection(std::move(socket), slot.entry(), context.router, context.options,
                              context.runtime.blocking_pool(), context.budget);
  } catch (const std::exception& e) {
    log::error(log::target::server, "connection failed: {}", e.what());
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ListenerContext context) {
  const std::size_t cap = context.options.connection_cap.value_or(1);
  // One warn record for each run of refused connections, not one per connection.
  bool refusing = false;
  bool short_of_memory = false;
  for (;;) {
    boost::system::error_code ec;
    auto& io = context.runtime.next_io_context();
    bool out_of_memory = false;
    try {
      tcp::socket socket = co_await acceptor.async_accept(io, on_error(ec));
      if (!acceptor.is_open()) co_return;
      if (ec) {
        if (is_per_connection_error(ec)) continue;
        log::error(log::target::server, "accept error: {}", ec.message());
      } else if (context.connections.count() >= cap) {
        if (!refusing) log::warn(log::target::server, "连接数已达上限 {}，新连接被立即关闭", cap);
        refusing = true;
        socket.close(ec);
        continue;
      } else if (!platform::address_space_allows(waiting_connection_bytes)) {
        // Under an address-space limit that is nearly reached, a new connection could make an
        // allocation fail where nothing can catch it.
        if (!short_of_memory) log::warn(log::target::server, "可用内存不足，新连接被立即关闭");
        short_of_memory = true;
        socket.close(ec);
        continue;
      } else {
        refusing = false;
        short_of_memory = false;
        // The socket is closed as it goes should the connection not be begun.
        asio::co_spawn(
            io,
            serve_accepted(std::move(socket), context, context.connections.add(io.get_executor())),
            asio::detached);
        continue;
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (out_of_memory) log::error(log::target::server, "accept error: {}", "out of memory");
    // A failure that is not the peer's may last: the next accept waits a moment.
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
    co_await pause.async_wait(on_error(ec));
  }
}

}  // namespace fennimo::http
