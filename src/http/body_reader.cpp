#include "http/body_reader.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/runtime.hpp"

namespace fennimo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string error_text(const beast::error_code& ec) {
  return ec.message();
}

// What one socket read brought.
struct SocketRead {
  beast::error_code ec;
  std::size_t got = 0;
};

// The consumer's side of the body: each piece read from the socket goes to the consumer on the
// blocking pool while the next piece is read into the other buffer.
class BodyPump {
 public:
  BodyPump(beast::tcp_stream& stream, std::shared_ptr<BodyConsumer> consumer,
           const ServerOptions& options, asio::thread_pool& pool)
      : stream_(stream),
        consumer_(std::move(consumer)),
        pool_(pool),
        limit_(options.body_limit),
        read_done_(stream.get_executor(), asio::steady_timer::time_point::max()) {
    for (auto& piece : pieces_) piece = std::make_shared<std::vector<char>>(options.piece_size);
  }

  std::span<char> piece() { return *pieces_[current_]; }

  // Hands the first `count` bytes of piece() to the consumer. False when reading should stop:
  // the body went over the limit, or the consumer failed inside and the rest would change
  // nothing.
  asio::awaitable<bool> deliver(std::size_t count) {
    // The limit applies to what arrives, whatever the header declared, so a body over it is a
    // failed read of the part it cuts, as a connection that breaks is.
    if (total_ + count > limit_) {
      count = static_cast<std::size_t>(limit_ - total_);
      fail(error_text(http::error::body_limit));
    }
    total_ += count;
    if (count > 0) {
      co_await drain();
      if (ended_) co_return false;
      auto bytes = pieces_[current_];
      pending_ = BlockingJob<bool>::start(
          stream_.get_executor(), pool_, [consumer = consumer_, bytes, count] {
            return !consumer->feed(std::string_view(bytes->data(), count));
          });
      current_ ^= 1;
    }
    co_return !read_error_ && !ended_;
  }

  // One socket read, begun by `start_read` with the completion handler it is given, while the
  // consumer may still be taking the piece before. A consumer that ends meanwhile (a failed
  // write) stops the read: a peer that has stopped sending would otherwise hold the reply until
  // the inactivity timeout. The read is still waited for, as it writes into a piece until then.
  template <typename StartRead>
  asio::awaitable<SocketRead> read(const StartRead& start_read) {
    SocketRead result;
    bool done = false;
    BlockingJob<bool>* const job = pending_ ? &*pending_ : nullptr;
    // Runs while this coroutine waits below, which it does until the read has completed: what
    // the handler refers to outlives it.
    start_read([&result, &done, &read_done = read_done_, job](const beast::error_code& ec,
                                                              std::size_t got) {
      result.ec = ec;
      result.got = got;
      done = true;
      read_done.cancel();
      if (job != nullptr) job->wake();
    });
    while (!done && job != nullptr && !job->finished()) co_await job->finished_or_woken();
    if (!done && job != nullptr) {
      const bool* const ended = job->finished_value();
      if (ended != nullptr && *ended) stream_.cancel();
    }
    while (!done) {
      beast::error_code ignored;
      co_await read_done_.async_wait(on_error(ignored));
    }
    co_return result;
  }

  // Waits until the consumer has taken the last piece handed to it.
  asio::awaitable<void> drain() {
    if (!pending_) co_return;
    ended_ = co_await pending_->result();
    pending_.reset();
  }

  void fail(std::string message) {
    if (!read_error_) read_error_ = Error{std::move(message)};
  }
  const std::optional<Error>& read_error() const { return read_error_; }

 private:
  beast::tcp_stream& stream_;
  std::shared_ptr<BodyConsumer> consumer_;
  asio::thread_pool& pool_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  std::array<std::shared_ptr<std::vector<char>>, 2> pieces_;
  unsigned current_ = 0;
  std::optional<BlockingJob<bool>> pending_;
  // Wakes a read's waiter when the socket read completes; a wake with no one waiting is lost,
  // and each wait first looks whether the read is done.
  asio::steady_timer read_done_;
  std::optional<Error> read_error_;
  bool ended_ = false;
};

void point_body_at(RequestParser& parser, std::span<char> piece) {
  parser.get().body().data = piece.data();
  parser.get().body().size = piece.size();
}

std::size_t body_bytes_in(const RequestParser& parser, std::span<char> piece) {
  return piece.size() - parser.get().body().size;
}

// The body bytes that came in with the header.
asio::awaitable<bool> feed_buffered(beast::flat_buffer& buffer, RequestParser& parser,
                                    BodyPump& pump) {
  while (buffer.size() > 0 && !parser.is_done()) {
    const auto piece = pump.piece();
    point_body_at(parser, piece);
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    const std::size_t received = body_bytes_in(parser, piece);
    if (!co_await pump.deliver(received)) co_return false;
    if (ec) {
      pump.fail(error_text(ec));
      co_return false;
    }
    if (used == 0 && received == 0) break;
  }
  co_return true;
}

// A body with a declared length is read straight from the socket into the pieces, as much as
// the socket has at each read.
asio::awaitable<bool> read_counted(beast::tcp_stream& stream, std::uint64_t left, BodyPump& pump,
                                   const ServerOptions& options) {
  while (left > 0) {
    const auto piece = pump.piece();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    const auto start_read = [&](auto handler) {
      stream.async_read_some(asio::buffer(piece.data(), want), std::move(handler));
    };
    stream.expires_after(options.inactivity_timeout);
    const SocketRead read = co_await pump.read(start_read);
    const beast::error_code ec = read.ec;
    const std::size_t got = read.got;
    left -= got;
    if (!co_await pump.deliver(got)) co_return false;
    if (ec) {
      pump.fail(error_text(ec == asio::error::eof ? beast::error_code(http::error::partial_message)
                                                  : ec));
      co_return false;
    }
  }
  co_return true;
}

// A chunked body goes through the parser, with the read buffer capped at the framing limit: a
// chunk-size line or trailer that never ends overflows it and ends the connection.
asio::awaitable<bool> read_chunked(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   RequestParser& parser, BodyPump& pump,
                                   const ServerOptions& options) {
  if (buffer.size() > options.framing_limit) {
    pump.fail(error_text(http::error::buffer_overflow));
    co_return false;
  }
  const std::size_t usual_max = buffer.max_size();
  buffer.max_size(options.framing_limit);
  bool read_all = true;
  while (!parser.is_done()) {
    const auto piece = pump.piece();
    point_body_at(parser, piece);
    const auto start_read = [&](auto handler) {
      http::async_read_some(stream, buffer, parser, std::move(handler));
    };
    stream.expires_after(options.inactivity_timeout);
    // What has arrived goes on at once: a slow phone's bytes are written as they come.
    const SocketRead read = co_await pump.read(start_read);
    beast::error_code ec = read.ec;
    if (ec == http::error::need_buffer) ec = {};
    if (!co_await pump.deliver(body_bytes_in(parser, piece))) {
      read_all = false;
      break;
    }
    if (ec) {
      pump.fail(error_text(ec));
      read_all = false;
      break;
    }
  }
  buffer.max_size(usual_max);
  co_return read_all;
}

asio::awaitable<Reply> finish_body(asio::thread_pool& pool,
                                   const std::shared_ptr<BodyConsumer>& consumer,
                                   std::optional<Error> read_error) {
  return run_blocking(pool, [consumer, read_error = std::move(read_error)]() mutable {
    consumer->end(std::move(read_error));
    return consumer->finish();
  });
}

}  // namespace

asio::awaitable<BodyOutcome> receive_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          RequestParser& parser,
                                          std::unique_ptr<BodyConsumer> owned,
                                          const ServerOptions& options, asio::thread_pool& pool) {
  std::shared_ptr<BodyConsumer> consumer(std::move(owned));
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    stream.expires_after(options.inactivity_timeout);
    co_await asio::async_write(stream, asio::buffer(go_on), on_error(ec));
    if (ec) {
      std::optional<Error> closed = Error{"connection closed before the body"};
      Reply reply = co_await finish_body(pool, consumer, std::move(closed));
      co_return BodyOutcome{std::move(reply), false};
    }
  }

  BodyPump pump(stream, consumer, options, pool);
  bool read_all = co_await feed_buffered(buffer, parser, pump);
  if (read_all && !parser.is_done()) {
    if (parser.chunked())
      read_all = co_await read_chunked(stream, buffer, parser, pump, options);
    else if (const auto left = parser.content_length_remaining())
      read_all = co_await read_counted(stream, *left, pump, options);
  }
  co_await pump.drain();
  Reply reply = co_await finish_body(pool, consumer, pump.read_error());
  co_return BodyOutcome{std::move(reply), read_all && !pump.read_error()};
}

}  // namespace fennimo::http
