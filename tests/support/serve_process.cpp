/*
 * Runs the server binary as a child with its standard output on a pipe, and collects that output
 * as it is polled. The constructor waits up to 30 seconds for the child to announce its port or to
 * exit, and ready_ records which happened. stop and the destructor signal and reap the child,
 * which leaves pid_ at -1.
 */
#include "support/serve_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace fennimo::testing {

ServeProcess::ServeProcess(const std::filesystem::path& folder, ServeOptions options)
    : ServeProcess(folder, 0, options) {}

ServeProcess::ServeProcess(const std::filesystem::path& folder, std::uint16_t port,
                           ServeOptions options)
    : port_(port) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const std::string address = "127.0.0.1:" + std::to_string(port);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (options.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      // Exit 126 marks a failed limit, told apart from 127, a failed exec.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execl(FENNIMO_SERVE_BINARY, FENNIMO_SERVE_BINARY, folder.c_str(), address.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  stdout_fd_ = fds[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    read_available(100);
    if (const auto listening = listening_port(address)) {
      port_ = *listening;
      ready_ = true;
      return;
    }
    int status = 0;
    // Reaps a child that exited without announcing, drains its last output for the test, and
    // leaves ready_ false.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      read_available(0);
      pid_ = -1;
      return;
    }
  }
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0) stop(SIGKILL);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::optional<std::uint16_t> ServeProcess::listening_port(const std::string& address) const {
  // With a fixed port, readiness is the server's own log line naming the full address; the port is
  // already known.
  if (port_ != 0) {
    if (output_.find("HTTP 服务启动在 " + address) == std::string::npos) return std::nullopt;
    return port_;
  }
  static constexpr std::string_view announcement = "listening on 127.0.0.1:";
  const std::size_t at = output_.find(announcement);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t digits = at + announcement.size();
  const std::size_t end = output_.find('\n', digits);
  if (end == std::string::npos) return std::nullopt;  // the line is still arriving
  return static_cast<std::uint16_t>(std::stoul(output_.substr(digits, end - digits)));
}

void ServeProcess::read_available(int timeout_ms) {
  pollfd p{stdout_fd_, POLLIN, 0};
  // After the first read the timeout drops to 0, so the loop only drains what has already arrived.
  while (::poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP))) {
    char data[4096];
    const ssize_t n = ::read(stdout_fd_, data, sizeof data);
    if (n <= 0) break;
    output_.append(data, static_cast<std::size_t>(n));
    timeout_ms = 0;
  }
}

std::string ServeProcess::output() {
  read_available(50);
  return output_;
}

int ServeProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  read_available(0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal is reported shell-style, so SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace fennimo::testing
