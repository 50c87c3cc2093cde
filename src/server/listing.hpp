#pragma once

#include <cstddef>

#include "http/reply.hpp"
#include "http/router.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

// GET /data: every record of `files`, newest first.
http::Reply data_handler(const ServerState& state);

// What the budget is asked for before the first listing of a server is built: about 4,000
// records. Later ones ask for the size of the one before.
inline constexpr std::size_t first_listing_estimate = std::size_t{1024} * 1024;

// The route of GET /data: the listing's text is counted against the transfer budget while it
// goes out.
http::OnBlockingPool data_route(const ServerState& state);

}  // namespace fennimo::server
