#include "server/body_io.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>  // asio's awaitable.hpp uses std::exchange without including it
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "server/runtime.hpp"
#include "server/wire.hpp"

namespace fennimo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string error_text(const beast::error_code& ec) {
  return ec.message();
}

// The upload's side of the body: each piece read from the socket goes to the upload on the
// blocking pool while the next piece is read into the other buffer.
class UploadPump {
 public:
  UploadPump(beast::tcp_stream& stream, std::shared_ptr<UploadRequest> upload,
             const ServerOptions& options)
      : stream_(stream), upload_(std::move(upload)), limit_(options.body_limit) {
    for (auto& piece : pieces_) piece = std::make_shared<std::vector<char>>(options.piece_size);
  }

  std::span<char> piece() { return *pieces_[current_]; }

  // Hands the first `count` bytes of piece() to the upload. False when reading should stop: the
  // body went over the limit, or the upload failed inside and the rest would change nothing.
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
          stream_.get_executor(),
          [upload = upload_, bytes, count] {
            upload_body(*upload, std::string_view(bytes->data(), count));
            return upload_ended(*upload);
          },
          // A failed write ends the request at once: a read that waits for more stops waiting.
          [&stream = stream_](const bool& ended) {
            if (ended) stream.cancel();
          });
      current_ ^= 1;
    }
    co_return !read_error_ && !ended_;
  }

  // Waits until the upload has taken the last piece handed to it.
  asio::awaitable<void> drain() {
    if (!pending_) co_return;
    ended_ = co_await pending_->result();
    pending_.reset();
  }

  void fail(std::string message) {
    if (!read_error_) read_error_ = Error{std::move(message)};
  }
  const std::optional<Error>& read_error() const { return read_error_; }
  bool ended() const { return ended_; }

 private:
  beast::tcp_stream& stream_;
  std::shared_ptr<UploadRequest> upload_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  std::array<std::shared_ptr<std::vector<char>>, 2> pieces_;
  unsigned current_ = 0;
  std::optional<BlockingJob<bool>> pending_;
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
                                    UploadPump& pump) {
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
asio::awaitable<bool> read_counted(beast::tcp_stream& stream, std::uint64_t left, UploadPump& pump,
                                   const ServerOptions& options) {
  while (left > 0) {
    const auto piece = pump.piece();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    beast::error_code ec;
    stream.expires_after(options.inactivity_timeout);
    const std::size_t got =
        co_await stream.async_read_some(asio::buffer(piece.data(), want), on_error(ec));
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
                                   RequestParser& parser, UploadPump& pump,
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
    beast::error_code ec;
    stream.expires_after(options.inactivity_timeout);
    // What has arrived goes on at once: a slow phone's bytes are written as they come.
    co_await http::async_read_some(stream, buffer, parser, on_error(ec));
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

asio::awaitable<Reply> finish_upload(const std::shared_ptr<UploadRequest>& upload,
                                     std::optional<Error> read_error) {
  return run_blocking([upload, read_error = std::move(read_error)]() mutable {
    return upload_finish(*upload, std::move(read_error));
  });
}

// A file read into a piece laid out as its chunks on the wire: each 4096-byte slot sits between
// its size line and its line end, so the file's bytes are read straight into place.
struct FramedPiece {
  static constexpr std::string_view full_size_line = "1000\r\n";
  static constexpr std::size_t stride = full_size_line.size() + download_chunk_size + 2;
  static constexpr std::string_view last_chunk = "0\r\n\r\n";

  explicit FramedPiece(std::size_t piece_size)
      : chunks(std::max<std::size_t>(1, piece_size / download_chunk_size)),
        bytes(chunks * stride + last_chunk.size()) {
    static_assert(download_chunk_size == 0x1000);
    for (std::size_t i = 0; i < chunks; ++i) {
      std::memcpy(slot(i) - full_size_line.size(), full_size_line.data(), full_size_line.size());
      std::memcpy(slot(i) + download_chunk_size, "\r\n", 2);
    }
  }

  char* slot(std::size_t i) { return bytes.data() + i * stride + full_size_line.size(); }

  // Reads the next piece of the file; false when the read failed.
  bool fill(int fd) {
    std::vector<iovec> slots(chunks);
    for (std::size_t i = 0; i < chunks; ++i) slots[i] = {slot(i), download_chunk_size};
    const std::size_t wanted = chunks * download_chunk_size;
    std::size_t got = 0;
    at_end = false;
    while (got < wanted) {
      const std::size_t first = got / download_chunk_size;
      const std::size_t into = got % download_chunk_size;
      slots[first] = {slot(first) + into, download_chunk_size - into};
      const ssize_t n = ::readv(fd, slots.data() + first,
                                static_cast<int>(std::min<std::size_t>(chunks - first, IOV_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) {
        at_end = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    const std::size_t whole = got / download_chunk_size;
    const std::size_t rest = got % download_chunk_size;
    length = whole * stride;
    if (rest > 0) {
      // Only the file's last chunk is short; its size line is shorter than a full one.
      std::string line;
      append_chunks(line, std::string_view(slot(whole), rest), download_chunk_size);
      std::memcpy(bytes.data() + length, line.data(), line.size());
      length += line.size();
    }
    if (at_end) {
      std::memcpy(bytes.data() + length, last_chunk.data(), last_chunk.size());
      length += last_chunk.size();
    }
    return true;
  }

  std::size_t chunks;
  std::vector<char> bytes;
  std::size_t length = 0;
  bool at_end = false;
};

}  // namespace

asio::awaitable<UploadOutcome> receive_upload(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              RequestParser& parser, UploadRequestPtr owned,
                                              const ServerOptions& options) {
  std::shared_ptr<UploadRequest> upload(std::move(owned));
  // A request that failed before its body (the folder could not be made) is answered at once.
  if (upload_ended(*upload)) {
    Reply reply = co_await finish_upload(upload, std::nullopt);
    co_return UploadOutcome{std::move(reply), false};
  }
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    stream.expires_after(options.inactivity_timeout);
    co_await asio::async_write(stream, asio::buffer(go_on), on_error(ec));
    if (ec) {
      std::optional<Error> closed = Error{"connection closed before the body"};
      Reply reply = co_await finish_upload(upload, std::move(closed));
      co_return UploadOutcome{std::move(reply), false};
    }
  }

  UploadPump pump(stream, upload, options);
  bool read_all = co_await feed_buffered(buffer, parser, pump);
  if (read_all && !parser.is_done()) {
    if (parser.chunked())
      read_all = co_await read_chunked(stream, buffer, parser, pump, options);
    else if (const auto left = parser.content_length_remaining())
      read_all = co_await read_counted(stream, *left, pump, options);
  }
  co_await pump.drain();
  Reply reply = co_await finish_upload(upload, pump.read_error());
  co_return UploadOutcome{std::move(reply), read_all && !pump.read_error()};
}

asio::awaitable<bool> send_file_body(beast::tcp_stream& stream, platform::UniqueFd file,
                                     const ServerOptions& options) {
  const auto io = stream.get_executor();
  const auto fd = std::make_shared<platform::UniqueFd>(std::move(file));
  const std::array pieces{std::make_shared<FramedPiece>(options.piece_size),
                          std::make_shared<FramedPiece>(options.piece_size)};
  const auto read_next = [&](unsigned index) {
    return BlockingJob<bool>::start(io,
                                    [fd, piece = pieces[index]] { return piece->fill(fd->get()); });
  };
  // The next piece is read from the file while this one is on the wire.
  unsigned current = 0;
  auto reading = read_next(current);
  for (;;) {
    if (!co_await reading.result()) co_return false;
    const FramedPiece& piece = *pieces[current];
    std::optional<BlockingJob<bool>> next;
    if (!piece.at_end) next = read_next(current ^ 1);
    beast::error_code ec;
    stream.expires_after(options.inactivity_timeout);
    co_await asio::async_write(stream, asio::buffer(piece.bytes.data(), piece.length),
                               on_error(ec));
    if (ec) {
      if (next) co_await next->result();
      co_return false;
    }
    if (piece.at_end) co_return true;
    reading = std::move(*next);
    current ^= 1;
  }
}

asio::awaitable<void> linger(beast::tcp_stream& stream) {
  constexpr auto longest = std::chrono::seconds(5);
  constexpr auto pause = std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + longest;
  std::vector<char> scratch(std::size_t{16} * 1024);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return;
    beast::error_code ec;
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(left, pause));
    co_await stream.async_read_some(asio::buffer(scratch), on_error(ec));
    if (ec) co_return;  // the peer has stopped sending, or is gone
  }
}

}  // namespace fennimo::server
