#include "server/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // asio's awaitable.hpp uses std::exchange without including it
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/log.hpp"
#include "server/downloads.hpp"
#include "server/listing.hpp"
#include "server/routes.hpp"
#include "server/runtime.hpp"
#include "server/upload.hpp"
#include "server/wire.hpp"

namespace fennimo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Listener {
  tcp::acceptor acceptor;
};

void ListenerDeleter::operator()(Listener* listener) const noexcept { delete listener; }

std::uint16_t BoundServer::port() const { return listener->acceptor.local_endpoint().port(); }

namespace {

constexpr std::uint64_t body_limit = 10ULL * 1024 * 1024 * 1024;
constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t body_piece_size = 1024 * 1024;
// A peer that sends or takes nothing for this long is gone (a phone that left the Wi-Fi).
constexpr auto inactivity_timeout = std::chrono::minutes(5);
// One write carries this many 4096-byte chunks.
constexpr std::size_t chunks_per_write = 64;

auto on_error(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Result<tcp::endpoint> parse_ipv4_endpoint(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address syntax");
  beast::error_code ec;
  const auto ip = asio::ip::make_address_v4(std::string(address.substr(0, colon)), ec);
  unsigned port = 0;
  const auto digits = address.substr(colon + 1);
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec || parsed != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      port > 65535)
    return fail("invalid socket address syntax");
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

Reply handle(const ServerState& state, const RouteMatch& match) {
  switch (match.id) {
    case RouteId::root: return root_handler();
    case RouteId::ping: return ping_handler();
    case RouteId::data: return data_handler(state);
    case RouteId::origin_download: return origin_download_handler(state, match.filename);
    case RouteId::compressed_download: return compressed_download_handler(state, match.filename);
    case RouteId::upload: break;
  }
  return empty_reply(500);
}

using Parser = http::request_parser<http::buffer_body>;



// Writes on the calling worker, waiting in poll while the peer's window is full. Handing every
// write's completion to another worker, as an asynchronous write does, halves the throughput of
// a large download on loopback; a download keeps its worker instead. A peer that takes nothing
// for the inactivity timeout is given up.
bool write_all_on_this_thread(int socket, std::string_view data) {
  const int timeout_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(inactivity_timeout).count());
  while (!data.empty()) {
    const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{socket, POLLOUT, 0};
      const int polled = ::poll(&ready, 1, timeout_ms);
      if (polled > 0 || (polled < 0 && errno == EINTR)) continue;
    }
    return false;
  }
  return true;
}

// Beast's synchronous reads over the connection's socket, on the calling worker: waiting in
// poll keeps the body on one thread, where an asynchronous read hands every 64 KiB to another
// worker and halves the upload's throughput. A peer that sends nothing for the inactivity
// timeout is given up.
struct PollingReader {
  int socket;

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    const int timeout_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(inactivity_timeout).count());
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::mutable_buffer target = *it;
      if (target.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(socket, target.data(), target.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, boost::system::system_category());
          return 0;
        }
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, timeout_ms);
        if (polled == 0) {
          ec = beast::error::timeout;
          return 0;
        }
        if (polled < 0 && errno != EINTR) {
          ec = beast::error_code(errno, boost::system::system_category());
          return 0;
        }
      }
    }
    return 0;
  }

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// Reads the upload's body piece by piece into the upload request; the body is never held whole.
Reply receive_upload(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                     UploadRequest& upload, bool& keep_alive) {
  const int socket = stream.socket().native_handle();
  // A request that failed before its body (the folder could not be made) is answered at once.
  if (upload_ended(upload)) {
    keep_alive = false;
    return upload_finish(upload, std::nullopt);
  }
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    if (!write_all_on_this_thread(socket, "HTTP/1.1 100 Continue\r\n\r\n")) {
      keep_alive = false;
      return upload_finish(upload, Error{"connection closed before the body"});
    }
  }
  PollingReader reader{socket};
  std::vector<char> piece(body_piece_size);
  std::optional<Error> read_error;
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    beast::error_code ec;
    // What has arrived goes on at once: a slow phone's bytes are written as they come.
    http::read_some(reader, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t received = piece.size() - parser.get().body().size;
    // The limit applies to what arrives, whatever the header declared, so a body over it is a
    // failed read of the part it cuts, as a connection that breaks is.
    if (total + received > body_limit) {
      received = static_cast<std::size_t>(body_limit - total);
      ec = http::error::body_limit;
    }
    total += received;
    if (received > 0) upload_body(upload, std::string_view(piece.data(), received));
    if (ec) {
      read_error = Error{ec.message()};
      break;
    }
    // After an internal failure the rest of the body is not read; the connection ends.
    if (upload_ended(upload)) {
      keep_alive = false;
      break;
    }
  }
  if (read_error) keep_alive = false;
  return upload_finish(upload, std::move(read_error));
}

// Sends the file in chunks of 4096 bytes, many chunks per write. A read failure ends the body
// early; the caller then closes the connection.
asio::awaitable<bool> send_file_body(beast::tcp_stream& stream, int fd) {
  std::vector<char> data(download_chunk_size * chunks_per_write);
  std::string framed;
  framed.reserve(data.size() + chunks_per_write * 16 + 16);
  for (;;) {
    std::size_t filled = 0;
    while (filled < data.size()) {
      const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) co_return false;
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    framed.clear();
    append_chunks(framed, std::string_view(data.data(), filled), download_chunk_size);
    const bool at_end = filled < data.size();
    if (at_end) framed += "0\r\n\r\n";
    if (!write_all_on_this_thread(stream.socket().native_handle(), framed)) co_return false;
    if (at_end) co_return true;
  }
}

asio::awaitable<bool> send_reply(beast::tcp_stream& stream, Reply& reply, bool head_only,
                                 bool keep_alive) {
  add_cors_headers(reply);
  std::string head = reply_head(reply, keep_alive, http_date_now());
  beast::error_code ec;
  stream.expires_after(inactivity_timeout);
  auto* text = std::get_if<std::string>(&reply.body);
  if (text != nullptr && !head_only) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(*text)};
    co_await asio::async_write(stream, pieces, on_error(ec));
    co_return !ec;
  }
  co_await asio::async_write(stream, asio::buffer(head), on_error(ec));
  if (ec) co_return false;
  if (text != nullptr || head_only) co_return true;
  co_return co_await send_file_body(stream, std::get<FileBody>(reply.body).file.get());
}

// A reply sent before the request's body was read would be lost if the socket closed with the
// rest of the body still arriving (the peer gets a reset and may drop the reply unread). So the
// rest is read and dropped for a few seconds first, as web servers do.
void linger(int socket) {
  constexpr auto longest = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + longest;
  std::vector<char> scratch(64 * 1024);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{socket, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (polled == 0) return;  // the peer has stopped sending
    if (polled < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const ssize_t n = ::recv(socket, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, ServerState state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  bool body_left_unread = false;
  for (;;) {
    Parser parser;
    parser.header_limit(header_limit);
    // Counted while the upload's body is read, not refused from the header. (Beast 1.74
    // compares lengths against an empty optional as if it were zero, so no boost::none here.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    stream.expires_after(inactivity_timeout);
    co_await http::async_read_header(stream, buffer, parser, on_error(ec));
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != beast::error::timeout && ec != asio::error::connection_reset) {
        Reply bad = empty_reply(400);
        co_await send_reply(stream, bad, false, false);
      }
      break;
    }

    const auto& request = parser.get();
    const bool head_only = request.method() == http::verb::head;
    bool keep_alive = request.keep_alive();
    Routing routing = route_request(request.method_string(), request.target());

    Reply reply;
    if (auto* answer = std::get_if<Reply>(&routing)) {
      reply = std::move(*answer);
    } else if (auto& match = std::get<RouteMatch>(routing); match.id == RouteId::upload) {
      auto upload = upload_route(state, request[http::field::content_type]);
      if (upload)
        reply = receive_upload(stream, buffer, parser, **upload, keep_alive);
      else
        reply = std::move(upload.error());
    } else {
      reply = handle(state, match);
    }

    // A body left unread would be taken for the next request.
    if (!parser.is_done()) {
      keep_alive = false;
      body_left_unread = true;
    }
    const bool sent = co_await send_reply(stream, reply, head_only, keep_alive);
    if (!sent || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (body_left_unread) linger(stream.socket().native_handle());
}

bool is_per_connection_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

asio::awaitable<void> accept_loop(std::unique_ptr<Listener, ListenerDeleter> listener,
                                  ServerState state) {
  auto& acceptor = listener->acceptor;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(on_error(ec));
    if (ec) {
      if (is_per_connection_error(ec)) continue;
      log::error(log::target::server, "accept error: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(on_error(ec));
      continue;
    }
    asio::co_spawn(
        acceptor.get_executor(),
        [socket = std::move(socket), state]() mutable -> asio::awaitable<void> {
          try {
            co_await serve_connection(std::move(socket), std::move(state));
          } catch (const std::exception& e) {
            log::error(log::target::server, "connection failed: {}", e.what());
          }
        },
        asio::detached);
  }
}

}  // namespace

Result<BoundServer> bind_server(std::string_view address) {
  const auto failed = [&](const std::string& why) {
    return fail(fmt::format("无法绑定 {}（端口可能被占用）: {}", address, why));
  };
  auto endpoint = parse_ipv4_endpoint(address);
  if (!endpoint) return failed(endpoint.error().message);

  auto listener = std::unique_ptr<Listener, ListenerDeleter>(
      new Listener{tcp::acceptor(shared_runtime().get_executor())});
  auto& acceptor = listener->acceptor;
  beast::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // On Linux this only lets a restarted server bind while connections of the previous one are
  // in TIME_WAIT; a port that another socket listens on still makes the bind fail.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return failed(ec.message());

  log::info(log::target::server, "HTTP 服务启动在 {}", address);
  return BoundServer{std::move(listener), std::string(address)};
}

void spawn_server(ServerState state, BoundServer bound) {
  asio::co_spawn(shared_runtime(), accept_loop(std::move(bound.listener), std::move(state)),
                 asio::detached);
}

void run_server(ServerState state, std::string address) {
  asio::post(shared_runtime(), [state = std::move(state), address = std::move(address)]() mutable {
    auto bound = bind_server(address);
    if (!bound) {
      log::error(log::target::lib, "{}", bound.error().message);
      return;
    }
    spawn_server(std::move(state), std::move(*bound));
  });
}

}  // namespace fennimo::server
