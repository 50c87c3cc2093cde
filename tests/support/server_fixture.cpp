#include "support/server_fixture.hpp"

#include "server/http_server.hpp"
#include "store/preparation.hpp"

namespace fennimo::testing {

void ServerTest::SetUp() {
  ASSERT_TRUE(store::prepare_for_service(dir_.path(), calls_));
  auto bound = server::bind_server("127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().message;
  port_ = bound->port();
  server::spawn_server(state_, std::move(*bound), server_options_);
}

std::string ServerTest::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace fennimo::testing
