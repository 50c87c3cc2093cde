// The transfer server's threading rule:
//
// - Sockets are only ever waited on asynchronously, on the I/O threads (runtime.hpp). Each I/O
//   thread runs an io_context of its own; a connection is placed on one when it is accepted and
//   all of its I/O completes there, so its reads and writes never hop between threads.
// - Nothing on an I/O thread blocks: work that may wait on the disk or the database (temporary-file
//   writes and fsync, the set commit under `commit_lock`, SQLite's busy wait, the listing query,
//   opening a download) runs on the bounded blocking pool, and the connection resumes on its own
//   thread with the result. A peer that stops sending or reading holds only its own connection.
// - A body moves in pieces: while one piece is on the disk (or read from it) the next is on the
//   wire, so one upload or download keeps both busy.
// - Every awaited result is bound to a named local before a value is built from it: GCC 12
//   destroys some temporaries twice when the await stands in a braced aggregate, beside a lambda
//   with by-value captures, or in a conditional expression (scripts/coroutine-shapes keeps these
//   shapes out).
// - A server has one owner, the `Server` value: its threads, its acceptor and its connections
//   end when that value goes.
//
// The listener is listener.cpp, one connection connection.cpp, a request body body_reader.cpp,
// a reply response_writer.cpp.

#include "http/server.hpp"

#include <algorithm>
#include <charconv>
#include <future>
#include <string>
#include <system_error>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "http/descriptors.hpp"
#include "http/listener.hpp"
#include "http/runtime.hpp"
#include "http/transfer_budget.hpp"

namespace fennimo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A running server. Its members are destroyed in reverse order: the connections and the acceptor
// go before the threads that serve them, the routes last.
struct Running {
  Router router;
  // Outlives the threads: a pool job that ends after its connection gives its piece back.
  TransferBudget budget;
  Runtime runtime;
  tcp::acceptor acceptor{runtime.listener_context()};
  LiveConnections connections;
  std::promise<void> accepting;
  std::future<void> accepting_ended = accepting.get_future();

  Running(Router routes, std::size_t budget_bytes)
      : router(std::move(routes)), budget(budget_bytes) {}
  ~Running() {
    if (accepting_ended.valid()) {
      asio::post(acceptor.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      });
      accepting_ended.wait();
    }
    connections.close_all();
    connections.wait_until_none();
  }
};

Server::Server(std::unique_ptr<Running> running) : running_(std::move(running)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  return running_->acceptor.local_endpoint(ec).port();
}

namespace {

Result<tcp::endpoint> parse_ipv4_endpoint(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address syntax");
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(std::string(address.substr(0, colon)), ec);
  unsigned port = 0;
  const auto digits = address.substr(colon + 1);
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec || parsed != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      port > 65535)
    return fail("invalid socket address syntax");
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

}  // namespace

Result<Server> start_server(Router router, std::string_view address, ServerOptions options) {
  const auto failed = [&](const std::string& why) {
    return fail(fmt::format("无法绑定 {}（端口可能被占用）: {}", address, why));
  };
  auto endpoint = parse_ipv4_endpoint(address);
  if (!endpoint) return failed(endpoint.error().message);

  const std::size_t open_files = raise_open_file_limit();
  if (!options.connection_cap)
    options.connection_cap = std::min(connection_cap_for(open_files, blocking_pool_threads()),
                                      connections_within(options.transfer_budget));

  auto running = std::make_unique<Running>(std::move(router), options.transfer_budget);
  auto& acceptor = running->acceptor;
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // On Linux this only lets a restarted server bind while connections of the previous one are
  // in TIME_WAIT; a port that another socket listens on still makes the bind fail.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) {
    running->accepting_ended = {};
    return failed(os_error_text(std::error_code(ec)));
  }

  log::info(log::target::server, "HTTP 服务启动在 {}", address);
  asio::co_spawn(
      acceptor.get_executor(),
      accept_loop(acceptor, ListenerContext{running->router, options, running->runtime,
                                            running->connections, running->budget}),
      [&accepting = running->accepting](const std::exception_ptr&) { accepting.set_value(); });
  return Server(std::move(running));
}

}  // namespace fennimo::http
