#pragma once

// The body I/O of one connection, on its I/O thread: an upload's body read from the socket and
// pushed into the upload endpoint, a file written out as a chunked body, and the linger after a
// reply that left a body unread. The disk work of each runs on the blocking pool, one piece
// ahead of or behind the socket, so the wire and the disk work at the same time.

#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/reply.hpp"
#include "server/server_options.hpp"
#include "server/upload.hpp"

namespace fennimo::server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct UploadOutcome {
  Reply reply;
  bool body_read = false;  // the request's body was read to its end
};

// Reads the upload's body (its header has been read into `parser`, and `buffer` may hold the
// first body bytes) into `upload`, then finishes the upload and returns its reply.
boost::asio::awaitable<UploadOutcome> receive_upload(boost::beast::tcp_stream& stream,
                                                     boost::beast::flat_buffer& buffer,
                                                     RequestParser& parser, UploadRequestPtr upload,
                                                     const ServerOptions& options);

// Sends the open file as chunks of 4096 bytes until its end; false when the peer or the file
// failed (the caller then closes the connection).
boost::asio::awaitable<bool> send_file_body(boost::beast::tcp_stream& stream,
                                            platform::UniqueFd file, const ServerOptions& options);

// Reads and drops what the peer still sends, until it pauses for a second or five seconds have
// passed: a reply sent before the body was read is then not lost to a reset.
boost::asio::awaitable<void> linger(boost::beast::tcp_stream& stream);

}  // namespace fennimo::server
