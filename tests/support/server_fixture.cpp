#include "support/server_fixture.hpp"

#include "server/transfer_server.hpp"

namespace fennimo::testing {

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
