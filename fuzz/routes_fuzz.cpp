// The request line's method and target, as any peer on the network may send them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "http/router.hpp"
#include "server/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find(' ');
  const std::string_view method = input.substr(0, split);
  const std::string_view target = split == std::string_view::npos ? "" : input.substr(split + 1);

  // The program's own table; no handler runs.
  static const fennimo::http::Router router = fennimo::server::build_router(
      fennimo::server::make_server_state("/nonexistent", fennimo::platform::system_calls()));
  const auto routed = fennimo::http::route_request(router, method, target);
  if (const auto* match = std::get_if<fennimo::http::RouteMatch>(&routed)) {
    // A download name reaches its handler only as valid UTF-8.
    if (!fennimo::is_valid_utf8(match->parameter)) __builtin_trap();
  }
  const auto decoded = fennimo::http::percent_decode(target);
  if (decoded.size() > target.size()) __builtin_trap();
  return 0;
}
