#include "http/response_writer.hpp"

#include <array>
#include <memory>
#include <optional>

#include <boost/asio/write.hpp>

#include "http/framing.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"

namespace fennimo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Sends the open file as its chunks until its end; the next piece is read from the file while
// this one is on the wire.
asio::awaitable<bool> write_file_body(beast::tcp_stream& stream, platform::UniqueFd file,
                                      BodyFraming framing, const ServerOptions& options,
                                      asio::thread_pool& pool) {
  const auto io = stream.get_executor();
  const auto fd = std::make_shared<platform::UniqueFd>(std::move(file));
  const std::array pieces{std::make_shared<FramedPiece>(options.piece_size, framing),
                          std::make_shared<FramedPiece>(options.piece_size, framing)};
  const auto read_next = [&](unsigned index) {
    return BlockingJob<bool>::start(io, pool,
                                    [fd, piece = pieces[index]] { return piece->fill(fd->get()); });
  };
  unsigned current = 0;
  auto reading = read_next(current);
  for (;;) {
    if (!co_await reading.result()) co_return false;
    const FramedPiece& piece = *pieces[current];
    std::optional<BlockingJob<bool>> next;
    if (!piece.at_end()) next = read_next(current ^ 1);
    beast::error_code ec;
    stream.expires_after(options.inactivity_timeout);
    co_await asio::async_write(stream, asio::buffer(piece.wire()), on_error(ec));
    if (ec) {
      if (next) co_await next->result();
      co_return false;
    }
    if (piece.at_end()) co_return true;
    reading = std::move(*next);
    current ^= 1;
  }
}

}  // namespace

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, Reply& reply, BodyFraming framing,
                                  bool head_only, bool keep_alive, const ServerOptions& options,
                                  asio::thread_pool& pool) {
  add_cors_headers(reply);
  std::string head = reply_head(reply, framing, keep_alive, http_date_now());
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
  co_return co_await write_file_body(stream, std::move(std::get<FileBody>(reply.body).file),
                                     framing, options, pool);
}

}  // namespace fennimo::http
