#pragma once

// One reply on the wire, framed as framing.hpp says: the head, then the body, which a file
// streams and HEAD leaves out.

#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/framing.hpp"
#include "http/reply.hpp"
#include "http/server_options.hpp"
#include "http/transfer_budget.hpp"

namespace fennimo::http {

// Adds the CORS headers and writes the reply framed as `framing` says (body_framing's choice for
// it); a file body is read on `pool`, one piece ahead of the socket, into pieces of `budget`.
// False when the peer or the file failed (the connection then ends).
boost::asio::awaitable<bool> write_reply(boost::beast::tcp_stream& stream, Reply& reply,
                                         BodyFraming framing, bool head_only, bool keep_alive,
                                         const ServerOptions& options,
                                         boost::asio::thread_pool& pool, TransferBudget& budget);

}  // namespace fennimo::http
