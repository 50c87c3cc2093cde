#include "http/response_writer.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "http/router.hpp"
#include "http/runtime.hpp"

namespace fennimo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

std::string chunk_size_line(std::size_t size) {
  return fmt::format("{:x}\r\n", size);
}

constexpr std::string_view chunk_end = "\r\n";
constexpr std::string_view last_chunk = "0\r\n\r\n";

}  // namespace

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "";
  }
}

std::string reply_head(const Reply& reply, bool keep_alive, std::string_view date) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& header : reply.headers) {
    head += header.name;
    head += ": ";
    head += header.value;
    head += "\r\n";
  }
  if (const auto* text = std::get_if<std::string>(&reply.body))
    head += fmt::format("content-length: {}\r\n", text->size());
  else
    head += "transfer-encoding: chunked\r\n";
  if (!keep_alive) head += "connection: close\r\n";
  head += fmt::format("date: {}\r\n\r\n", date);
  return head;
}

std::string http_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Fixed English names: the process locale (set by GTK) must not change the wire.
  static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[utc.tm_wday], utc.tm_mday,
                     months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

void append_chunks(std::string& out, std::string_view data, std::size_t chunk_size) {
  while (!data.empty()) {
    const std::size_t n = std::min(chunk_size, data.size());
    out += chunk_size_line(n);
    out.append(data.substr(0, n));
    out += chunk_end;
    data.remove_prefix(n);
  }
}

namespace {

// A file read into a piece laid out as its chunks on the wire: each full-size slot sits between
// its size line and its line end, so the file's bytes are read straight into place.
struct FramedPiece {
  explicit FramedPiece(std::size_t piece_size)
      : full_size_line(chunk_size_line(download_chunk_size)),
        stride(full_size_line.size() + download_chunk_size + chunk_end.size()),
        chunks(std::max<std::size_t>(1, piece_size / download_chunk_size)),
        bytes(chunks * stride + last_chunk.size()) {
    for (std::size_t i = 0; i < chunks; ++i) {
      std::memcpy(slot(i) - full_size_line.size(), full_size_line.data(), full_size_line.size());
      std::memcpy(slot(i) + download_chunk_size, chunk_end.data(), chunk_end.size());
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

  std::string full_size_line;
  std::size_t stride;
  std::size_t chunks;
  std::vector<char> bytes;
  std::size_t length = 0;
  bool at_end = false;
};

// Sends the open file as its chunks until its end; the next piece is read from the file while
// this one is on the wire.
asio::awaitable<bool> write_file_body(beast::tcp_stream& stream, platform::UniqueFd file,
                                      const ServerOptions& options, asio::thread_pool& pool) {
  const auto io = stream.get_executor();
  const auto fd = std::make_shared<platform::UniqueFd>(std::move(file));
  const std::array pieces{std::make_shared<FramedPiece>(options.piece_size),
                          std::make_shared<FramedPiece>(options.piece_size)};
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

}  // namespace

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, Reply& reply, bool head_only,
                                  bool keep_alive, const ServerOptions& options,
                                  asio::thread_pool& pool) {
  add_cors_headers(reply);
  std::string head = reply_head(reply, keep_alive, http_date_now());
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
                                     options, pool);
}

}  // namespace fennimo::http
