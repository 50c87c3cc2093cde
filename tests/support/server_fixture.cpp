/*
 * Gives each ServerTest a transfer server on a system-picked loopback port over a temporary
 * folder, with log capture and replaceable syncs. SetUp fails the test with the server's error
 * message when the server cannot start.
 */
#include "support/server_fixture.hpp"

#include "server/transfer_server.hpp"
#include "store/preparation.hpp"

namespace fennimo::testing {

bool prepare_and_serve(const server::ServerState& state, const std::filesystem::path& folder) {
  auto prepared = store::prepare_for_service(folder, state.calls);
  if (!prepared) return false;
  write(*state.folder, std::move(*prepared));
  return true;
}

void ServerTest::SetUp() {
  auto served = server::run_server(state_, "127.0.0.1:0", server_options_);
  ASSERT_TRUE(served) << served.error().error.message;
  port_ = served->port();
  server_ = std::move(*served);
}

std::string ServerTest::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace fennimo::testing
