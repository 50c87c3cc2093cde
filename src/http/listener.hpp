#pragma once

// The listening socket's accept loop: each accepted connection is served on an I/O thread of its
// own choosing, up to the connection cap, and stays known to the listener until it ends, so that
// a server being stopped can close it and wait for it.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/router.hpp"
#include "http/server_options.hpp"

namespace fennimo::http {

class Runtime;
class TransferBudget;

// The connections being served. Each entry is touched only on its connection's I/O thread,
// apart from its place in the set.
class LiveConnections {
 public:
  struct Entry {
    boost::asio::any_io_executor io;
    boost::asio::ip::tcp::socket* socket = nullptr;  // while its connection serves
    bool closing = false;
  };

  // One connection, counted as live for as long as the slot is.
  class Slot {
   public:
    Slot(LiveConnections& live, std::shared_ptr<Entry> entry);
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    Entry& entry() { return *entry_; }

   private:
    LiveConnections* live_;
    std::shared_ptr<Entry> entry_;
  };

  Slot add(const boost::asio::any_io_executor& io);
  std::size_t count();
  // Closes every connection's socket, on its own thread; a connection not yet begun ends as it
  // begins.
  void close_all();
  void wait_until_none();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::shared_ptr<Entry>> entries_;
};

// Marks the entry's connection as served through `socket` for its lifetime.
class ServedSocket {
 public:
  ServedSocket(LiveConnections::Entry& entry, boost::asio::ip::tcp::socket& socket)
      : entry_(entry) {
    entry_.socket = &socket;
  }
  ServedSocket(const ServedSocket&) = delete;
  ServedSocket& operator=(const ServedSocket&) = delete;
  ~ServedSocket() { entry_.socket = nullptr; }

 private:
  LiveConnections::Entry& entry_;
};

struct ListenerContext {
  const Router& router;
  ServerOptions options;  // the connection cap is set
  Runtime& runtime;
  LiveConnections& connections;
  TransferBudget& budget;
};

// Ends once the acceptor has been closed.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         ListenerContext context);

}  // namespace fennimo::http
