#pragma once

// One reply on the wire: every framing rule is here. The head carries "content-length" for a
// text body or "transfer-encoding: chunked" for a file body; a file goes out in chunks of at most
// 4096 bytes; HEAD gets the head alone.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/reply.hpp"
#include "http/server_options.hpp"

namespace fennimo::http {

std::string_view reason_phrase(unsigned status);

// Status line and headers, with the framing header of the body, "connection: close" when the
// connection ends after this reply, and the date; ends with the blank line.
std::string reply_head(const Reply& reply, bool keep_alive, std::string_view date);

// "Tue, 15 Nov 1994 08:12:31 GMT" for now.
std::string http_date_now();

// Frames `data` as chunks of at most `chunk_size` bytes each into `out` (appended).
void append_chunks(std::string& out, std::string_view data, std::size_t chunk_size);

inline constexpr std::size_t download_chunk_size = 4096;

// Adds the CORS headers and writes the reply; a file body is read on `pool`, one piece ahead of
// the socket. False when the peer or the file failed (the connection then ends).
boost::asio::awaitable<bool> write_reply(boost::beast::tcp_stream& stream, Reply& reply,
                                         bool head_only, bool keep_alive,
                                         const ServerOptions& options,
                                         boost::asio::thread_pool& pool);

}  // namespace fennimo::http
