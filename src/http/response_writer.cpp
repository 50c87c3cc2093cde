#include "http/response_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "http/framing.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"

namespace fennimo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A piece of a file body, counted against the budget while it is held.
struct HeldPiece {
  HeldPiece(BudgetGrant taken, std::size_t piece_size, BodyFraming framing)
      : grant(std::move(taken)), framed(piece_size, framing) {}
  BudgetGrant grant;
  FramedPiece framed;
  off_t file_offset = 0;  // where its bytes begin in the file
};

// What a framed piece of `piece_size` file bytes takes: each chunk with its size line and line
// end, then the last chunk; without chunks, the file's bytes alone.
std::size_t framed_piece_bytes(std::size_t piece_size, BodyFraming framing) {
  const std::size_t chunks = std::max<std::size_t>(1, piece_size / download_chunk_size);
  if (framing != BodyFraming::chunked) return chunks * download_chunk_size;
  return chunks * (download_chunk_size + std::string_view("1000\r\n\r\n").size()) +
         std::string_view("0\r\n\r\n").size();
}

// Reads the next piece of the file into `piece`: from `offset` when given (bytes that were read
// before and given back), else from where the last piece ended. A file that ends short of the
// size it had when its download began fails: its last piece would end the body as if whole.
bool fill(HeldPiece& piece, int fd, std::optional<off_t> offset, off_t size) {
  if (offset && ::lseek(fd, *offset, SEEK_SET) < 0) return false;
  piece.file_offset = ::lseek(fd, 0, SEEK_CUR);
  if (piece.file_offset < 0 || !piece.framed.fill(fd)) return false;
  return !piece.framed.at_end() || ::lseek(fd, 0, SEEK_CUR) >= size;
}

// Waits until the socket can take bytes, for at most `timeout` (beast::error::timeout then).
// The handler owns what it touches: should this coroutine end by an exception meanwhile, the
// socket is closed and the handler still finds its state.
asio::awaitable<beast::error_code> wait_writable(asio::ip::tcp::socket& socket,
                                                 std::chrono::steady_clock::duration timeout) {
  struct Waiting {
    Waiting(const asio::any_io_executor& io, std::chrono::steady_clock::duration timeout)
        : timer(io, timeout) {}
    beast::error_code ec;
    bool done = false;
    asio::steady_timer timer;
  };
  auto waiting = std::make_shared<Waiting>(socket.get_executor(), timeout);
  socket.async_wait(asio::ip::tcp::socket::wait_write, [waiting](const beast::error_code& ec) {
    waiting->ec = ec;
    waiting->done = true;
    waiting->timer.cancel();
  });
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    beast::error_code ignored;
    co_await waiting->timer.async_wait(on_error(ignored));
    if (!waiting->done) {
      timed_out = true;
      socket.cancel(ignored);
      waiting->timer.expires_at(asio::steady_timer::time_point::max());
      while (!waiting->done) co_await waiting->timer.async_wait(on_error(ignored));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    beast::error_code ignored;
    socket.close(ignored);
    std::rethrow_exception(failure);
  }
  if (timed_out && waiting->ec == asio::error::operation_aborted) co_return beast::error::timeout;
  co_return waiting->ec;
}

// Sends the open file as its chunks until its end; the next piece is read from the file while
// this one is on the wire. Pieces are taken from the budget once the socket can take bytes, and
// given back when it has taken none for a while: a peer that stops reading holds no piece.
asio::awaitable<bool> write_file_body(beast::tcp_stream& stream, platform::UniqueFd file,
                                      BodyFraming framing, const ServerOptions& options,
                                      asio::thread_pool& pool, TransferBudget& budget) {
  auto& socket = stream.socket();
  beast::error_code ec;
  // Pieces go onto the socket without waiting; every wait is asynchronous.
  socket.non_blocking(true, ec);
  if (ec) co_return false;
  const auto io = stream.get_executor();
  const auto fd = std::make_shared<platform::UniqueFd>(std::move(file));
  const std::size_t piece_bytes = framed_piece_bytes(options.piece_size, framing);
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) co_return false;
  const off_t size = opened.st_size;
  const auto fill_job = [&](const std::shared_ptr<HeldPiece>& piece, std::optional<off_t> offset) {
    return BlockingJob<bool>::start(
        io, pool, [fd, piece, offset, size] { return fill(*piece, fd->get(), offset, size); });
  };
  const auto grace =
      std::min<std::chrono::steady_clock::duration>(quiet_peer_grace, options.inactivity_timeout);

  // Where the piece that the peer has not wholly taken begins, and how much of its wire it took.
  std::optional<off_t> resume_at = 0;
  std::size_t sent = 0;
  for (;;) {
    ec = co_await wait_writable(socket, options.inactivity_timeout);
    if (ec) co_return false;
    BudgetGrant first = co_await budget.take(piece_bytes);
    auto current = std::make_shared<HeldPiece>(std::move(first), options.piece_size, framing);
    auto reading = fill_job(current, resume_at);
    const bool first_filled = co_await reading.result();
    // A file that shrank since the bytes before were read cannot go on where they ended.
    if (!first_filled || sent > current->framed.wire().size()) co_return false;

    // The next piece is read while this one goes out, when the budget has one at once.
    std::shared_ptr<HeldPiece> next;
    std::optional<BlockingJob<bool>> next_reading;
    if (!current->framed.at_end()) {
      if (auto grant = budget.try_take(piece_bytes)) {
        next = std::make_shared<HeldPiece>(std::move(*grant), options.piece_size, framing);
        next_reading = fill_job(next, std::nullopt);
      }
    }
    bool quiet = false;
    while (!quiet) {
      const std::string_view wire = current->framed.wire();
      while (sent < wire.size()) {
        const std::size_t put = socket.write_some(asio::buffer(wire.substr(sent)), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
          if (next_reading) co_await next_reading->finished_or_woken();
          co_return false;
        }
        sent += put;
      }
      if (sent == wire.size()) {
        if (current->framed.at_end()) co_return true;
        sent = 0;
        if (!next_reading) {
          reading = fill_job(current, std::nullopt);
          if (!co_await reading.result()) co_return false;
          continue;
        }
        const bool next_filled = co_await next_reading->result();
        if (!next_filled) co_return false;
        std::swap(current, next);
        next_reading.reset();
        if (!current->framed.at_end()) next_reading = fill_job(next, std::nullopt);
        continue;
      }
      ec = co_await wait_writable(socket, grace);
      if (ec == beast::error::timeout) {
        quiet = true;
      } else if (ec) {
        if (next_reading) co_await next_reading->result();
        co_return false;
      }
    }
    // The peer takes nothing for now: the pieces go back, and what it has not taken is read
    // again once it takes more.
    if (next_reading) co_await next_reading->result();
    // It goes on from the first chunk it has not wholly taken, so only that much is read again;
    // the file's last piece, whose last chunk is short, from its start.
    const std::size_t whole_chunks =
        current->framed.at_end() ? 0 : sent / current->framed.chunk_wire_size();
    resume_at = current->file_offset + static_cast<off_t>(whole_chunks * download_chunk_size);
    sent -= whole_chunks * current->framed.chunk_wire_size();
  }
}

}  // namespace

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, Reply& reply, BodyFraming framing,
                                  bool head_only, bool keep_alive, const ServerOptions& options,
                                  asio::thread_pool& pool, TransferBudget& budget) {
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
  // Without chunks only the end of the connection ends the body, so a body cut short must end it
  // with a reset: an orderly end would pass what arrived for the whole file. Until the body is
  // whole the socket resets when it closes, also when an exception ends the connection.
  auto& socket = stream.socket();
  const bool ends_with_connection = framing == BodyFraming::until_close;
  if (ends_with_connection) socket.set_option(asio::socket_base::linger(true, 0), ec);
  const bool whole = co_await write_file_body(
      stream, std::move(std::get<FileBody>(reply.body).file), framing, options, pool, budget);
  if (ends_with_connection) {
    if (!whole) {
      socket.close(ec);
      co_return false;
    }
    socket.set_option(asio::socket_base::linger(false, 0), ec);
  }
  co_return whole;
}

}  // namespace fennimo::http
