// fennimo-serve FOLDER [ADDRESS:PORT]: the transfer server without the window, for tests and
// benchmarks. Prepares FOLDER as the service start does, serves until SIGINT or SIGTERM.
// Given port 0, it binds a port the system picks and, once bound, writes the line
// "listening on ADDRESS:PORT" to standard output, so that a caller never races another
// process for a port it picked itself.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "server/server_state.hpp"
#include "server/transfer_server.hpp"

namespace {

constexpr std::string_view default_address = "127.0.0.1:5100";

int usage() {
  std::fputs("usage: fennimo-serve FOLDER [ADDRESS:PORT]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fennimo;
  if (argc < 2 || argc > 3) return usage();
  const std::filesystem::path folder = argv[1];
  const std::string address = argc == 3 ? argv[2] : std::string(default_address);

  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  log::add_sink(log::stdout_sink());

  // Both failures are logged where they happen.
  const auto served = server::run_server(
      server::make_server_state_to_prepare(folder, platform::system_calls()), address);
  if (!served) return 1;
  if (address.ends_with(":0")) {
    const std::string_view host = std::string_view(address).substr(0, address.size() - 2);
    std::printf("listening on %.*s:%u\n", static_cast<int>(host.size()), host.data(),
                static_cast<unsigned>(served->port()));
    std::fflush(stdout);
  }

  int received = 0;
  sigwait(&stop_signals, &received);
  std::fflush(stdout);
  std::_Exit(0);
}
