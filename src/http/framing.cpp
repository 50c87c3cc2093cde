/*
 * Builds the wire bytes of replies: body_framing picks how a body ends, reply_head writes a head
 * that matches it, and append_chunks frames text. FramedPiece keeps a buffer whose slots already
 * sit between their size lines and line ends, so fill reads a file straight into them with readv
 * and patches only a short last chunk and the terminator.
 */
#include "http/framing.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace fennimo::http {
namespace {

std::string chunk_size_line(std::size_t size) {
  // Hexadecimal without leading zeros: 4096 gives "1000\r\n", six bytes.
  return fmt::format("{:x}\r\n", size);
}

constexpr std::string_view chunk_end = "\r\n";
constexpr std::string_view last_chunk = "0\r\n\r\n";

std::string_view reason_phrase(unsigned status) {
  switch (status) {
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
    // Any other status gets an empty phrase; the status line then ends in a space before the CRLF.
    default:
      return "";
  }
}

}  // namespace

BodyFraming body_framing(const Reply& reply, unsigned http_version) {
  if (std::holds_alternative<std::string>(reply.body)) return BodyFraming::length;
  // Only a text body has a known length; a file body is chunked from HTTP/1.1 on, and otherwise
  // ends with the connection.
  return http_version >= 11 ? BodyFraming::chunked : BodyFraming::until_close;
}

std::string reply_head(const Reply& reply, BodyFraming framing, bool keep_alive,
                       std::string_view date) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& header : reply.headers) {
    head += header.name;
    head += ": ";
    head += header.value;
    head += "\r\n";
  }
  if (framing == BodyFraming::length)
    head += fmt::format("content-length: {}\r\n", std::get<std::string>(reply.body).size());
  else if (framing == BodyFraming::chunked)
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
    // 10000 bytes with chunk size 4096 become chunks of 4096, 4096 and 1808; empty data appends
    // nothing.
    const std::size_t n = std::min(chunk_size, data.size());
    out += chunk_size_line(n);
    out.append(data.substr(0, n));
    out += chunk_end;
    data.remove_prefix(n);
  }
}

// Chunked with piece_size 65536: the size line is six bytes, the stride 6 + 4096 + 2 = 4104, 16
// chunks, 16 * 4104 + 5 bytes; a piece under 4096 still gets one chunk.
FramedPiece::FramedPiece(std::size_t piece_size, BodyFraming framing)
    : chunked_(framing == BodyFraming::chunked),
      full_size_line_(chunked_ ? chunk_size_line(download_chunk_size) : std::string()),
      stride_(full_size_line_.size() + download_chunk_size + (chunked_ ? chunk_end.size() : 0)),
      chunks_(std::max<std::size_t>(1, piece_size / download_chunk_size)),
      bytes_(chunks_ * stride_ + (chunked_ ? last_chunk.size() : 0)) {
  // The framing around each slot is written once, here; for whole chunks fill writes only file
  // bytes into the slots.
  if (!chunked_) return;
  for (std::size_t i = 0; i < chunks_; ++i) {
    std::memcpy(slot(i) - full_size_line_.size(), full_size_line_.data(), full_size_line_.size());
    std::memcpy(slot(i) + download_chunk_size, chunk_end.data(), chunk_end.size());
  }
}

bool FramedPiece::fill(int fd) {
  std::vector<iovec> slots(chunks_);
  for (std::size_t i = 0; i < chunks_; ++i) slots[i] = {slot(i), download_chunk_size};
  const std::size_t wanted = chunks_ * download_chunk_size;
  std::size_t got = 0;
  at_end_ = false;
  while (got < wanted) {
    const std::size_t first = got / download_chunk_size;
    const std::size_t into = got % download_chunk_size;
    // After a partial read the slot where it stopped is narrowed to its unread tail; each readv
    // takes at most IOV_MAX slots, and later turns take the rest.
    slots[first] = {slot(first) + into, download_chunk_size - into};
    const ssize_t n = ::readv(fd, slots.data() + first,
                              static_cast<int>(std::min<std::size_t>(chunks_ - first, IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A file that ends exactly at a piece's end is not marked at_end_ here; the next fill reads
    // nothing and marks it.
    if (n == 0) {
      at_end_ = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (!chunked_) {
    length_ = got;
    return true;
  }
  // got = 9000 gives 2 whole chunks and 808 bytes over: 2 * 4104 wire bytes, then "328\r\n", the
  // 808 bytes and CRLF.
  const std::size_t whole = got / download_chunk_size;
  const std::size_t rest = got % download_chunk_size;
  length_ = whole * stride_;
  if (rest > 0) {
    // Only the file's last chunk is short; its size line is shorter than a full one.
    std::string line;
    append_chunks(line, std::string_view(slot(whole), rest), download_chunk_size);
    // The shorter line goes over the slot's preset size line, shifting the data back;
    // append_chunks copied that data out of the slot first.
    std::memcpy(bytes_.data() + length_, line.data(), line.size());
    length_ += line.size();
  }
  if (at_end_) {
    std::memcpy(bytes_.data() + length_, last_chunk.data(), last_chunk.size());
    length_ += last_chunk.size();
  }
  return true;
}

}  // namespace fennimo::http
