#pragma once

// A request body read from the socket on the connection's I/O thread and pushed into its
// consumer on the blocking pool, one piece behind the socket, so the wire and the disk work at
// the same time. The pieces are the transfer budget's, held only while bytes are on their way.

#include <memory>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/server_options.hpp"
#include "http/transfer_budget.hpp"

namespace fennimo::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct BodyOutcome {
  Reply reply;
  bool body_read = false;        // the request's body was read to its end
  BudgetGrant reply_share = {};  // the budget that the reply's text is counted in while it goes out
  BudgetGrant replies_share = {};  // and the same in the share that reply texts may hold
};

// Reads the request's body (its header has been read into `parser`, and `buffer` may hold the
// first body bytes) into `consumer`, then ends it and returns its reply. Its pieces come from
// `budget`; memory that runs out on the way is answered with the consumer's internal failure.
boost::asio::awaitable<BodyOutcome> receive_body(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
    std::unique_ptr<BodyConsumer> consumer, const ServerOptions& options,
    boost::asio::thread_pool& pool, TransferBudget& budget);

}  // namespace fennimo::http
