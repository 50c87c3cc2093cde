#pragma once

// build/fennimo-serve as a child process on a loopback port, with its standard output kept.
// Without a port, the server binds one the system picks and names it on its first line.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace fennimo::testing {

struct ServeOptions {
  // RLIMIT_FSIZE of the process, with SIGXFSZ ignored: a write past it fails with EFBIG, as
  // on a disk that is full.
  std::optional<std::uint64_t> file_size_limit;
};

class ServeProcess {
 public:
  // Starts the server on a port of its own and waits until it names that port (or exits); see
  // ready().
  explicit ServeProcess(const std::filesystem::path& folder, ServeOptions options = {});
  // Starts the server on `port` and waits until it logs that it listens (or exits).
  ServeProcess(const std::filesystem::path& folder, std::uint16_t port, ServeOptions options = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the process wrote to standard output so far.
  std::string output();
  // Sends `signal` and waits for the exit; returns the exit code, or 128 + signal number.
  int stop(int signal);

 private:
  void read_available(int timeout_ms);
  // The port once the server has said it listens on it.
  std::optional<std::uint16_t> listening_port(const std::string& address) const;

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_;
  bool ready_ = false;
  std::string output_;
};

}  // namespace fennimo::testing
