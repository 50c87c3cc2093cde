#include "server/wire.hpp"

#include <ctime>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

namespace fennimo::server {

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
    out += fmt::format("{:x}\r\n", n);
    out.append(data.substr(0, n));
    out += "\r\n";
    data.remove_prefix(n);
  }
}

bool is_single_chunked_coding(std::string_view codings) {
  std::size_t named = 0;
  bool chunked = false;
  while (!codings.empty()) {
    const auto comma = codings.find(',');
    std::string_view coding = codings.substr(0, comma);
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
    const auto first = coding.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    coding = coding.substr(first, coding.find_last_not_of(" \t") - first + 1);
    ++named;
    chunked = boost::beast::iequals(coding, "chunked");
  }
  return named == 1 && chunked;
}

}  // namespace fennimo::server
