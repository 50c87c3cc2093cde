#pragma once

// A plain HTTP/1.1 client over a loopback socket that keeps every byte it received, so tests
// can check replies exactly. Throws on transport failures (test code only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennimo::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                                          // de-chunked
  std::string raw_head;                                      // status line and headers

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::size_t header_count(std::string_view name) const;
};

class HttpConnection {
 public:
  // `receive_buffer`: SO_RCVBUF set before connecting, for a client that takes little at a time.
  explicit HttpConnection(std::uint16_t port, int receive_buffer = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send(std::string_view bytes);
  // Reads one response; `head_request` when it answers a HEAD (no body follows). A body with
  // neither a length nor chunks is read until the peer closes.
  HttpResponse read_response(bool head_request = false);
  HttpResponse request(std::string_view method, std::string_view target,
                       std::string_view extra_headers = {}, std::string_view body = {});
  // Reads until `count` bytes have arrived in all and keeps them for read_response: a client that
  // takes a reply bit by bit.
  void receive(std::size_t count);
  // True when the server closed the connection (reads end of stream).
  bool closed_by_peer();
  void close_now();
  // Closes with a reset instead of the orderly end, as a peer that drops off the network.
  void reset_now();
  // Ends the sending side only (the peer reads end of stream); replies can still be read.
  void finish_sending();

 private:
  std::string read_line();
  std::string read_exact(std::size_t count);
  // One read into the buffer; false at the end of the stream.
  bool receive();
  void fill();

  int fd_ = -1;
  std::string buffer_;
  std::size_t received_ = 0;
};

std::uint16_t free_loopback_port();

// Runs curl with the given arguments (no shell) and returns its standard output.
struct CurlResult {
  int exit_code;
  std::string output;
};
CurlResult run_curl(const std::vector<std::string>& args);

}  // namespace fennimo::testing
