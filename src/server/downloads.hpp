#pragma once

#include <string_view>

#include "server/reply.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

// GET /origin/download/:filename and /compressed/download/:filename, with the name
// percent-decoded and valid UTF-8.
Reply origin_download_handler(const ServerState& state, std::string_view filename);
Reply compressed_download_handler(const ServerState& state, std::string_view filename);

}  // namespace fennimo::server
