#pragma once

// Serving one stored file by the name a client asked for.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

// Serves `requested` (reduced to its last component) from base/month_folder, else from base;
// the found file's size is counted into `bytes_downloaded` as soon as its metadata is read.
http::Reply stream_download(const std::filesystem::path& base,
                            const std::optional<std::string>& month_folder,
                            std::string_view requested, Counter& bytes_downloaded);

}  // namespace fennimo::server
