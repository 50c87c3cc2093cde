#pragma once

#include <string_view>

#include "http/reply.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

// GET /origin/download/:filename and /compressed/download/:filename, with the name
// percent-decoded and valid UTF-8.
http::Reply origin_download_handler(const ServerState& state, std::string_view filename);
http::Reply compressed_download_handler(const ServerState& state, std::string_view filename);

}  // namespace fennimo::server
