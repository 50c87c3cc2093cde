#pragma once

// Serving one stored file by the name a client asked for.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/reply.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

// The text after the last "/" or "\"; all of it when it has neither, "" when it ends in one.
std::string last_path_component(std::string_view text);

// True when `name` can only mean an entry directly inside a folder: not empty, "." or "..",
// no separator or NUL, and no drive-letter prefix such as "C:".
bool is_plain_name(std::string_view name);

// The content-disposition value for `name`. The quotation mark, U+0000..U+001F and U+007F
// cannot stand in a quoted header value; they are written as "%" and two upper-case hex digits.
std::string attachment_disposition(std::string_view name);

// Serves `requested` (reduced to its last component) from base/month_folder, else from base;
// the found file's size is counted into `bytes_downloaded` as soon as its metadata is read.
Reply stream_download(const std::filesystem::path& base,
                      const std::optional<std::string>& month_folder, std::string_view requested,
                      Counter& bytes_downloaded);

}  // namespace fennimo::server
