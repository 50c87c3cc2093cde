#pragma once

#include "http/reply.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

// GET /data: every record of `files`, newest first.
http::Reply data_handler(const ServerState& state);

}  // namespace fennimo::server
