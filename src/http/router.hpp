#pragma once

// The route table of the LAN interface and the answers that the HTTP layer gives without a
// handler: no route (404), wrong method (405), CORS preflight, undecodable names (400).

#include <string>
#include <string_view>
#include <variant>

#include "server/reply.hpp"

namespace fennimo::server {

enum class RouteId { root, ping, data, upload, origin_download, compressed_download };

struct RouteMatch {
  RouteId id;
  std::string filename;  // percent-decoded, valid UTF-8; download routes only
};

// Either the route that handles the request, or the reply that the HTTP layer sends itself.
using Routing = std::variant<RouteMatch, Reply>;

// `method` as sent on the request line, `target` the request target (query string allowed).
Routing route_request(std::string_view method, std::string_view target);

// Adds the CORS headers that every reply carries, preflight answers included.
void add_cors_headers(Reply& reply);

Reply root_handler();
Reply ping_handler();

}  // namespace fennimo::server
