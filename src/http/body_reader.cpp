#include "http/body_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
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

#include "base/log.hpp"
#include "http/piece_memory.hpp"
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

// A piece of the transfer budget that body bytes are read into; a page is made resident only
// once the socket writes into it.
struct Piece {
  BudgetGrant grant;
  std::vector<char, PageAllocator<char>> bytes;
};

std::shared_ptr<Piece> make_piece(BudgetGrant grant) {
  auto piece = std::make_shared<Piece>();
  piece->bytes.resize(grant.bytes());
  piece->grant = std::move(grant);
  return piece;
}

std::span<char> bytes_of(Piece& piece) {
  return piece.bytes;
}

// What the socket holds now, without waiting: none and no error when it holds nothing.
SocketRead read_now(beast::tcp_stream& stream, asio::mutable_buffer into) {
  SocketRead read;
  read.got = stream.socket().read_some(into, read.ec);
  if (read.ec == asio::error::would_block || read.ec == asio::error::try_again) read.ec = {};
  return read;
}

// The consumer's side of the body: each piece read from the socket goes to the consumer on the
// blocking pool while the next piece is read. Pieces come from the transfer budget when bytes
// have arrived and go back once the consumer has taken them, unless the socket has more bytes
// at once; a body whose peer is quiet holds none of them.
class BodyPump {
 public:
  BodyPump(beast::tcp_stream& stream, std::shared_ptr<BodyConsumer> consumer,
           const ServerOptions& options, asio::thread_pool& pool, TransferBudget& budget)
      : stream_(stream),
        consumer_(std::move(consumer)),
        pool_(pool),
        budget_(budget),
        piece_size_(options.piece_size),
        limit_(options.body_limit) {
    // Pieces are filled from the socket without waiting; every wait is asynchronous.
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    if (ec) fail(error_text(ec));
  }

  // The piece the connection holds for the socket; empty when it holds none.
  std::span<char> held() const { return spare_ ? bytes_of(*spare_) : std::span<char>(); }

  // The piece that the next bytes go into: the one held, else one from the budget. With a
  // piece still on the pool and the budget spent, that one, once the consumer has taken it: a
  // transfer never waits for the budget while it holds a piece.
  asio::awaitable<std::span<char>> piece() {
    if (!spare_ && pending_) {
      if (auto grant = budget_.try_take(piece_size_))
        spare_ = make_piece(std::move(*grant));
      else
        co_await drain();
    }
    if (!spare_) {
      BudgetGrant grant = co_await budget_.take(piece_size_);
      spare_ = make_piece(std::move(grant));
    }
    co_return bytes_of(*spare_);
  }

  // Hands the first `count` bytes of the held piece to the consumer. False when reading should
  // stop: the body went over the limit, or the consumer failed inside and the rest would change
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
      auto delivering = std::move(spare_);
      // The piece before comes back for the next bytes.
      co_await drain();
      if (ended_) co_return false;
      pending_ = BlockingJob<bool>::start(
          stream_.get_executor(), pool_, [consumer = consumer_, delivering, count] {
            return !consumer->feed(std::string_view(delivering->bytes.data(), count));
          });
      on_pool_ = std::move(delivering);
    }
    co_return !read_error_ && !ended_;
  }

  // A socket read that may wait on the peer, begun by `start_read` with the completion handler
  // it is given. `keep_held`: the piece held is kept for a short while, for bytes that follow
  // soon; a read that has brought nothing by then is cancelled and comes back with no bytes and
  // no error. Otherwise the connection holds no piece meanwhile: the one it held goes back at
  // once, and the one on the pool once the consumer has taken it. A consumer that ends
  // meanwhile (a failed write) stops the read: a peer that has stopped sending would otherwise
  // hold the reply until the inactivity timeout.
  template <typename StartRead>
  asio::awaitable<SocketRead> wait(const StartRead& start_read, bool keep_held) {
    if (ended_) co_return SocketRead{asio::error::operation_aborted};
    if (!keep_held) spare_.reset();
    // The handlers own what they touch: should this coroutine end by an exception while the
    // read is pending, the socket is closed (a cancelled read writes nothing) and the handlers
    // still find their state.
    struct Waiting {
      explicit Waiting(const asio::any_io_executor& io)
          : woken(io, asio::steady_timer::time_point::max()),
            grace(io, asio::steady_timer::time_point::max()) {}
      SocketRead result;
      bool done = false;
      bool grace_over = false;
      asio::steady_timer woken;  // cancelled when the read ends or the grace is over
      asio::steady_timer grace;
    };
    auto waiting = std::make_shared<Waiting>(stream_.get_executor());
    const std::optional<BlockingJob<bool>> job = pending_;
    start_read([waiting, job](const beast::error_code& ec, std::size_t got) {
      waiting->result.ec = ec;
      waiting->result.got = got;
      waiting->done = true;
      waiting->woken.cancel();
      waiting->grace.cancel();
      if (job) job->wake();
    });
    if (keep_held) {
      waiting->grace.expires_after(quiet_peer_grace);
      waiting->grace.async_wait([waiting, job](const beast::error_code& ec) {
        if (ec) return;
        waiting->grace_over = true;
        waiting->woken.cancel();
        if (job) job->wake();
      });
    }
    bool cancelled = false;
    std::exception_ptr failure;
    try {
      for (;;) {
        if (!waiting->done && pending_ && pending_->finished()) {
          take_finished();
          if (!keep_held) spare_.reset();
        }
        if (!waiting->done && !cancelled && (ended_ || waiting->grace_over)) {
          stream_.cancel();
          cancelled = true;
        }
        if (waiting->done) break;
        if (pending_) {
          co_await pending_->finished_or_woken();
        } else {
          beast::error_code ignored;
          co_await waiting->woken.async_wait(on_error(ignored));
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      beast::error_code ignored;
      waiting->grace.cancel();
      stream_.socket().close(ignored);
      std::rethrow_exception(failure);
    }
    SocketRead read = waiting->result;
    if (cancelled && !ended_ && read.got == 0 && read.ec == asio::error::operation_aborted)
      read.ec = {};
    co_return read;
  }

  // Waits until the consumer has taken the last piece handed to it.
  asio::awaitable<void> drain() {
    if (!pending_) co_return;
    while (!pending_->finished()) co_await pending_->finished_or_woken();
    take_finished();
  }

  void fail(std::string message) {
    if (!read_error_) read_error_ = Error{std::move(message)};
  }
  const std::optional<Error>& read_error() const { return read_error_; }
  // What the consumer threw, or what failed on the way to it.
  void fail_inside(std::exception_ptr error) {
    if (!failure_) failure_ = std::move(error);
    ended_ = true;
  }
  const std::exception_ptr& failure() const { return failure_; }

 private:
  // The finished job's outcome; its piece is kept for the next bytes unless one is held.
  void take_finished() {
    if (const bool* const ended = pending_->finished_value())
      ended_ = ended_ || *ended;
    else
      fail_inside(pending_->finished_error());
    pending_.reset();
    if (!spare_) spare_ = std::move(on_pool_);
    on_pool_.reset();
  }

  beast::tcp_stream& stream_;
  std::shared_ptr<BodyConsumer> consumer_;
  asio::thread_pool& pool_;
  TransferBudget& budget_;
  std::size_t piece_size_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  std::shared_ptr<Piece> spare_;    // held for the socket's next bytes
  std::shared_ptr<Piece> on_pool_;  // being taken by the consumer
  std::optional<BlockingJob<bool>> pending_;
  std::optional<Error> read_error_;
  std::exception_ptr failure_;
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
    const std::span<char> piece = co_await pump.piece();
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
// the socket has at each read. Its next bytes are waited for in a small buffer of the
// connection's own, so a quiet peer costs no piece.
asio::awaitable<bool> read_counted(beast::tcp_stream& stream, std::uint64_t left, BodyPump& pump,
                                   const ServerOptions& options) {
  std::array<char, 4096> first;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(options.piece_size, left));
    SocketRead read;
    stream.expires_after(options.inactivity_timeout);
    if (const auto held = pump.held(); !held.empty()) {
      const auto start_read = [&](auto handler) {
        stream.async_read_some(asio::buffer(held.data(), want), std::move(handler));
      };
      read = co_await pump.wait(start_read, true);
    }
    if (read.got == 0 && !read.ec) {
      const auto start_read = [&](auto handler) {
        stream.async_read_some(asio::buffer(first.data(), std::min(first.size(), want)),
                               std::move(handler));
      };
      read = co_await pump.wait(start_read, false);
      if (read.got > 0) {
        const std::span<char> piece = co_await pump.piece();
        std::memcpy(piece.data(), first.data(), read.got);
        // The bytes that came with these, at once.
        const SocketRead more =
            read_now(stream, asio::buffer(piece.data() + read.got, want - read.got));
        read.got += more.got;
        read.ec = more.ec;
      }
    }
    left -= read.got;
    if (!co_await pump.deliver(read.got)) co_return false;
    if (read.ec) {
      pump.fail(error_text(
          read.ec == asio::error::eof ? beast::error_code(http::error::partial_message) : read.ec));
      co_return false;
    }
  }
  co_return true;
}

// A chunked body goes through the parser, with the read buffer capped at the framing limit: a
// chunk-size line or trailer that never ends overflows it and ends the connection. Bytes are
// read into that buffer, and from there into a piece.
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
    const std::size_t room = options.framing_limit - buffer.size();
    if (room == 0) {
      pump.fail(error_text(http::error::buffer_overflow));
      read_all = false;
      break;
    }
    const auto start_read = [&](auto handler) {
      stream.async_read_some(buffer.prepare(room), std::move(handler));
    };
    stream.expires_after(options.inactivity_timeout);
    SocketRead read;
    if (!pump.held().empty()) read = co_await pump.wait(start_read, true);
    if (read.got == 0 && !read.ec) read = co_await pump.wait(start_read, false);
    buffer.commit(read.got);
    // What has arrived goes on at once: a slow phone's bytes are written as they come.
    if (!co_await feed_buffered(buffer, parser, pump)) {
      read_all = false;
      break;
    }
    if (read.ec && !parser.is_done()) {
      pump.fail(error_text(
          read.ec == asio::error::eof ? beast::error_code(http::error::partial_message) : read.ec));
      read_all = false;
      break;
    }
  }
  buffer.max_size(usual_max);
  co_return read_all;
}

// The reply to a body that failed inside the server: memory that ran out is the request's
// failure, any other exception goes on to end the connection.
Reply internal_failure(const BodyConsumer& consumer, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc& e) {
    log::error(log::target::server, "connection failed: {}", e.what());
  }
  return consumer.internal_failure();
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
                                          const ServerOptions& options, asio::thread_pool& pool,
                                          TransferBudget& budget) {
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

  BodyPump pump(stream, consumer, options, pool, budget);
  bool read_all = false;
  try {
    read_all = co_await feed_buffered(buffer, parser, pump);
    if (read_all && !parser.is_done()) {
      if (parser.chunked())
        read_all = co_await read_chunked(stream, buffer, parser, pump, options);
      else if (const auto left = parser.content_length_remaining())
        read_all = co_await read_counted(stream, *left, pump, options);
    }
  } catch (const std::bad_alloc&) {
    pump.fail_inside(std::current_exception());
  }
  co_await pump.drain();
  std::exception_ptr failure = pump.failure();
  Reply reply;
  if (!failure) {
    try {
      reply = co_await finish_body(pool, consumer, pump.read_error());
    } catch (const std::bad_alloc&) {
      failure = std::current_exception();
    }
  }
  if (failure) co_return BodyOutcome{internal_failure(*consumer, failure), false};
  co_return BodyOutcome{std::move(reply), read_all && !pump.read_error()};
}

}  // namespace fennimo::http
