#pragma once

// The LAN interface's six routes, in registration order, each with the way its handler runs.

#include "http/reply.hpp"
#include "http/router.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

http::Router build_router(const ServerState& state);

http::Reply root_handler();
http::Reply ping_handler();

}  // namespace fennimo::server
