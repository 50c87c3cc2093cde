/*
 * A blocking HTTP/1.1 test client over a loopback TCP socket, plus helpers that find a free port
 * and run curl as a child. HttpConnection reads into one buffer_, and read_line, read_exact and
 * read_response take bytes from its front. Bytes pulled in early by receive(count) or
 * closed_by_peer are therefore still parsed by the next read_response. A body is framed by chunks,
 * then content-length, then end of stream, in that order of preference. Transport failures throw
 * std::runtime_error.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fennimo::testing {

// Names are compared without case only when their lengths match, so strncasecmp never reads past
// either one; the first match in received order wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  return std::nullopt;
}

// Counts every case-insensitive match, so a test can tell a repeated header from a single one.
std::size_t HttpResponse::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) ++n;
  return n;
}

HttpConnection::HttpConnection(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With a 30-second receive timeout, a stalled server makes recv fail with an error instead of
  // blocking the test.
  timeval timeout{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Zero or a negative value keeps the system's default buffer size.
  if (receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

HttpConnection::~HttpConnection() {
  close_now();
}

// Setting fd_ to -1 makes later calls and the destructor see the socket as gone, so it is never
// closed twice.
void HttpConnection::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpConnection::reset_now() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close send a reset and drop unsent data.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close_now();
}

void HttpConnection::finish_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process. Partial sends loop until every byte is out.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool HttpConnection::receive() {
  char data[65536];
  const ssize_t n = ::recv(fd_, data, sizeof data, 0);
  if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
  buffer_.append(data, static_cast<std::size_t>(n));
  // received_ counts every byte ever read, while buffer_ shrinks as lines are consumed;
  // receive(count) relies on that total.
  received_ += static_cast<std::size_t>(n);
  return n > 0;
}

void HttpConnection::fill() {
  if (!receive()) throw std::runtime_error("connection closed");
}

// Waits on the running total, so receive(100) after 60 bytes reads until at least 40 more arrive.
// Any overshoot stays buffered for the next parse.
void HttpConnection::receive(std::size_t count) {
  while (received_ < count) fill();
}

std::string HttpConnection::read_line() {
  for (;;) {
    const auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    fill();
  }
}

std::string HttpConnection::read_exact(std::size_t count) {
  while (buffer_.size() < count) fill();
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

HttpResponse HttpConnection::read_response(bool head_request) {
  HttpResponse response;
  std::string status_line = read_line();
  response.raw_head = status_line + "\r\n";
  // Characters 9 to 11 of a status line such as "HTTP/1.1 200 OK" hold the code, here 200.
  response.status = std::stoi(status_line.substr(9, 3));
  for (;;) {
    std::string line = read_line();
    response.raw_head += line + "\r\n";
    // The empty line ends the head; it is appended before the break, so raw_head ends with the
    // blank line.
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  // HEAD answers and 100 Continue carry no body, so reading one would block on bytes that never
  // come.
  if (head_request || response.status == 100) return response;
  if (auto te = response.header("transfer-encoding"); te && *te == "chunked") {
    for (;;) {
      // Each chunk size line is hex, for example "1a" means 26 bytes; the CRLF after the data is
      // read off. A zero size ends the body, and one more line is consumed.
      const std::size_t size = std::stoul(read_line(), nullptr, 16);
      if (size == 0) {
        read_line();
        break;
      }
      response.body += read_exact(size);
      read_line();
    }
  } else if (auto length = response.header("content-length")) {
    response.body = read_exact(std::stoul(*length));
  } else {
    // Neither framing: the body ends with the connection.
    while (receive()) {
    }
    // The rest of the buffer becomes the body, and the buffer is left empty.
    response.body = std::exchange(buffer_, {});
  }
  return response;
}

HttpResponse HttpConnection::request(std::string_view method, std::string_view target,
                                     std::string_view extra_headers, std::string_view body) {
  // Each line of extra_headers must end in CRLF, because the text sits between the host line and
  // the closing empty line.
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + std::string(extra_headers);
  // A POST always carries content-length, even 0, so the server does not wait for a body.
  if (!body.empty() || method == "POST")
    text += "content-length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  send(text);
  return read_response(method == "HEAD");
}

bool HttpConnection::closed_by_peer() {
  // Unread buffered bytes mean the connection is not closed. Otherwise a one-byte read blocks up
  // to the receive timeout, and any byte it gets is kept for parsing.
  if (!buffer_.empty()) return false;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  if (n > 0) buffer_.push_back(c);
  return n == 0;
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(error));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The parent reads the pipe to end of stream before waiting, so a child with large output cannot
// block on a full pipe. 127 means exec failed, and -1 means a signal ended the child.
CurlResult run_curl(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> argv;
    std::string curl = "curl";
    argv.push_back(curl.data());
    // The copies give execvp writable char pointers that last until exec.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char data[65536];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], data, sizeof data);
    if (n <= 0) break;
    output.append(data, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace fennimo::testing
