#include "http/connection.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/body_reader.hpp"
#include "http/response_writer.hpp"
#include "http/runtime.hpp"

namespace fennimo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The budget that a reply's text is counted in: taken at the size expected before the handler
// runs, then fitted to the text's true size.
asio::awaitable<BodyOutcome> run_counted(const OnBlockingPool& handler, const Request& request,
                                         asio::thread_pool& pool, TransferBudget& budget) {
  TransferBudget& replies = budget.replies();
  const std::size_t expected = handler.expected_reply_bytes();
  BudgetGrant of_replies = co_await replies.take(expected);
  BudgetGrant share = co_await budget.take(expected);
  Reply reply = co_await run_blocking(pool, [&] { return handler.run(request); });
  const auto* text = std::get_if<std::string>(&reply.body);
  const std::size_t held = text == nullptr ? 0 : text->size();
  if (held > share.bytes()) {
    // Asked for whole, holding none of it meanwhile: two replies that each wait for the rest
    // of theirs would otherwise wait for each other.
    share.release();
    of_replies.release();
    BudgetGrant whole_of_replies = co_await replies.take(held);
    of_replies = std::move(whole_of_replies);
    BudgetGrant whole = co_await budget.take(held);
    share = std::move(whole);
  }
  share.keep(held);
  of_replies.keep(held);
  co_return BodyOutcome{std::move(reply), false, std::move(share), std::move(of_replies)};
}

template <typename Handler>
asio::awaitable<BodyOutcome> run_handler(const Handler& handler, beast::tcp_stream& stream,
                                         beast::flat_buffer& buffer, RequestParser& parser,
                                         const Request& request, const ServerOptions& options,
                                         asio::thread_pool& pool, TransferBudget& budget) {
  if constexpr (std::is_same_v<Handler, Immediate>) {
    co_return BodyOutcome{handler.run(request)};
  } else if constexpr (std::is_same_v<Handler, OnBlockingPool>) {
    if (handler.expected_reply_bytes) {
      BodyOutcome counted = co_await run_counted(handler, request, pool, budget);
      co_return counted;
    }
    Reply reply = co_await run_blocking(pool, [&] { return handler.run(request); });
    co_return BodyOutcome{std::move(reply)};
  } else {
    auto consumer = co_await run_blocking(pool, [&] { return handler.begin(request); });
    if (!consumer) co_return BodyOutcome{std::move(consumer.error())};
    BodyOutcome outcome =
        co_await receive_body(stream, buffer, parser, std::move(*consumer), options, pool, budget);
    co_return outcome;
  }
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

// True when the transfer-encoding values (several fields joined by commas) name exactly one
// coding, "chunked" (in any case, blanks and empty list elements aside): the only coding the
// server can read.
bool is_single_chunked_coding(std::string_view codings) {
  std::size_t named = 0;
  bool chunked = false;
  while (!codings.empty()) {
    const auto comma = codings.find(',');
    std::string_view coding = codings.substr(0, comma);
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
    const auto first = coding.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    coding = coding.substr(first, coding.find_last_not_of(" \t") - first + 1);
    ++named;
    chunked = beast::iequals(coding, "chunked");
  }
  return named == 1 && chunked;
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

// Ends the connection once its last reply is written: the sending side is shut, then what the
// peer still sends (a request after that reply, a body that was not read) is read and dropped
// until the peer closes its side, for five seconds and 64 MiB at most. Closing with unread bytes
// would reset the connection, and the reset drops what of the reply the peer has not yet taken.
// A connection whose peer has gone or whose socket was closed ends at once.
asio::awaitable<void> close_after_reply(beast::tcp_stream& stream) {
  // Long enough for a client that sends a whole rejected body before it reads the reply (a
  // phone's upload answered at once), short enough that a peer cannot hold the socket.
  constexpr auto longest = std::chrono::seconds(5);
  constexpr std::size_t most = std::size_t{64} * 1024 * 1024;
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::array<char, 2048> scratch{};
  // One deadline for all the reads (the stream's timer spans every read begun after it is set).
  stream.expires_after(longest);
  for (std::size_t dropped = 0; dropped < most;) {
    const std::size_t got = co_await stream.async_read_some(asio::buffer(scratch), on_error(ec));
    if (ec) co_return;
    dropped += got;
  }
}

}  // namespace

// GCC 12 takes the allocation of Asio's coroutine frames, which pairs its own operator new and
// delete, for a mismatch once it inlines the frames of the reads into this one (as the
// sanitizer builds do everywhere; see CMakeLists.txt).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, LiveConnections::Entry& entry,
                                       const Router& router, const ServerOptions& options,
                                       asio::thread_pool& pool, TransferBudget& budget) {
  beast::tcp_stream stream(std::move(socket));
  const ServedSocket served(entry, stream.socket());
  // Grows as a request's header needs it, never past the header limit; an idle connection holds
  // next to nothing.
  beast::flat_buffer buffer(options.header_limit);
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
        co_await write_reply(stream, bad, BodyFraming::length, false, false, options, pool, budget);
      }
      break;
    }

    const auto& request = parser.get();
    const bool head_only = request.method() == http::verb::head;
    bool keep_alive = request.keep_alive();
    bool body_read = false;

    Reply reply;
    BudgetGrant reply_share;
    BudgetGrant replies_share;
    if (const std::string codings = transfer_codings(request);
        !codings.empty() && !is_single_chunked_coding(codings)) {
      // The body's length cannot be known, so nothing after the header can be read as the next
      // request.
      reply = empty_reply(501);
      keep_alive = false;
    } else if (Routing routing = route_request(router, request.method_string(), request.target());
               auto* answer = std::get_if<Reply>(&routing)) {
      reply = std::move(*answer);
    } else {
      auto& match = std::get<RouteMatch>(routing);
      const Request handed{request[http::field::content_type], std::move(match.parameter)};
      auto handling = std::visit(
          [&](const auto& handler) {
            return run_handler(handler, stream, buffer, parser, handed, options, pool, budget);
          },
          match.route->handler);
      BodyOutcome handled = co_await std::move(handling);
      reply = std::move(handled.reply);
      body_read = handled.body_read;
      reply_share = std::move(handled.reply_share);
      replies_share = std::move(handled.replies_share);
    }

    // A body left unread would be taken for the next request.
    if (!body_read && !parser.is_done()) keep_alive = false;
    const BodyFraming framing = body_framing(reply, request.version());
    if (framing == BodyFraming::until_close) keep_alive = false;
    const bool sent =
        co_await write_reply(stream, reply, framing, head_only, keep_alive, options, pool, budget);
    if (!sent || !keep_alive) break;
    // What a large header needed is given back while the connection waits for the next one.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
  // The lingering holds no more than the socket and a small buffer.
  buffer.clear();
  buffer.shrink_to_fit();
  co_await close_after_reply(stream);
}
#pragma GCC diagnostic pop

}  // namespace fennimo::http
