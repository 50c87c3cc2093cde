#include "server/connection.hpp"

#include <array>
#include <limits>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/body_io.hpp"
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

namespace {

// The handlers that touch the disk or the database run on the blocking pool.
asio::awaitable<Reply> handle(const ServerState& state, const RouteMatch& match) {
  switch (match.id) {
    case RouteId::root:
      co_return root_handler();
    case RouteId::ping:
      co_return ping_handler();
    case RouteId::data:
      co_return co_await run_blocking([&] { return data_handler(state); });
    case RouteId::origin_download:
      co_return co_await run_blocking(
          [&] { return origin_download_handler(state, match.filename); });
    case RouteId::compressed_download:
      co_return co_await run_blocking(
          [&] { return compressed_download_handler(state, match.filename); });
    case RouteId::upload:
      break;
  }
  co_return empty_reply(500);
}

std::string transfer_codings(const http::request_parser<http::buffer_body>::value_type& request) {
  std::string joined;
  const auto [first, last] = request.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    if (!joined.empty()) joined += ',';
    joined += field->value();
  }
  return joined;
}

// Reads a request's header into `parser`. The limit holds for the header as a whole, request
// line and fields: Beast checks its own limit against what each read brings and takes the
// complete fields out of the buffer as it goes, so many short fields would pass it by far.
// No read goes past the limit, so a header of more bytes never completes, and memory stays
// bounded by it.
asio::awaitable<beast::error_code> read_request_header(beast::tcp_stream& stream,
                                                       beast::flat_buffer& buffer,
                                                       RequestParser& parser,
                                                       const ServerOptions& options) {
  std::size_t taken = 0;
  beast::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      if (parser.is_header_done()) co_return ec;
      if (ec != http::error::need_more) co_return ec;
      if (taken + buffer.size() >= options.header_limit) co_return http::error::header_limit;
    }
    const std::size_t room = options.header_limit - taken - buffer.size();
    stream.expires_after(options.inactivity_timeout);
    const std::size_t got = co_await stream.async_read_some(
        buffer.prepare(std::min(room, beast::read_size(buffer, std::size_t{64} * 1024))),
        on_error(ec));
    buffer.commit(got);
    if (ec == asio::error::eof) {
      // As Beast's own reads: the end before any byte is the end of the connection, inside a
      // header a cut-off message.
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<bool> send_reply(beast::tcp_stream& stream, Reply& reply, bool head_only,
                                 bool keep_alive, const ServerOptions& options) {
  add_cors_headers(reply);
  std::string head = reply_head(reply, keep_alive, http_date_now());
  beast::error_code ec;
  stream.expires_after(options.inactivity_timeout);
  auto* text = std::get_if<std::string>(&reply.body);
  if (text != nullptr && !head_only) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(*text)};
    co_await asio::async_write(stream, pieces, on_error(ec));
    co_return !ec;
  }
  co_await asio::async_write(stream, asio::buffer(head), on_error(ec));
  if (ec) co_return false;
  if (text != nullptr || head_only) co_return true;
  co_return co_await send_file_body(stream, std::move(std::get<FileBody>(reply.body).file),
                                    options);
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, ServerState state,
                                       const ServerOptions& options) {
  beast::tcp_stream stream(std::move(socket));
  // Grows as a request's header needs it, never past the header limit; an idle connection holds
  // next to nothing.
  beast::flat_buffer buffer(options.header_limit);
  bool body_left_unread = false;
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // Counted while the upload's body is read, not refused from the header. (Beast 1.74
    // compares lengths against an empty optional as if it were zero, so no boost::none here.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    const beast::error_code ec = co_await read_request_header(stream, buffer, parser, options);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != beast::error::timeout && ec != asio::error::connection_reset) {
        Reply bad = empty_reply(400);
        co_await send_reply(stream, bad, false, false, options);
      }
      break;
    }

    const auto& request = parser.get();
    const bool head_only = request.method() == http::verb::head;
    bool keep_alive = request.keep_alive();
    bool body_read = false;

    Reply reply;
    if (const std::string codings = transfer_codings(request);
        !codings.empty() && !is_single_chunked_coding(codings)) {
      // The body's length cannot be known, so nothing after the header can be read as the next
      // request.
      reply = empty_reply(501);
      keep_alive = false;
      body_left_unread = true;
    } else if (Routing routing = route_request(request.method_string(), request.target());
               auto* answer = std::get_if<Reply>(&routing)) {
      reply = std::move(*answer);
    } else if (auto& match = std::get<RouteMatch>(routing); match.id == RouteId::upload) {
      auto upload = co_await run_blocking(
          [&] { return upload_route(state, request[http::field::content_type]); });
      if (upload) {
        auto outcome = co_await receive_upload(stream, buffer, parser, std::move(*upload), options);
        reply = std::move(outcome.reply);
        body_read = outcome.body_read;
      } else {
        reply = std::move(upload.error());
      }
    } else {
      reply = co_await handle(state, match);
    }

    // A body left unread would be taken for the next request.
    if (!body_read && !parser.is_done()) {
      keep_alive = false;
      body_left_unread = true;
    }
    const bool sent = co_await send_reply(stream, reply, head_only, keep_alive, options);
    if (!sent || !keep_alive) break;
    // What a large header needed is given back while the connection waits for the next one.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (body_left_unread) co_await linger(stream);
}

}  // namespace fennimo::server
