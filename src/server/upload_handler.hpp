#pragma once

// The pieces of the upload endpoint that tests and tools reach besides the route of upload.hpp.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/reply.hpp"

namespace fennimo::server {

// Taken once (fetch and add) by every part named "file" of the process, so that two parts that
// begin in the same nanosecond still get different temporary files.
extern std::atomic<std::size_t> upload_temp_seq;

// Text fields are held in memory until decoded: at most this many bytes are kept of one; a
// longer one is read to its end and dropped, and the request is rejected.
inline constexpr std::size_t text_field_limit = 8 * 1024;

// Deletes the temporary file when one is given; a failed deletion is of no consequence.
void remove_temp_upload(const std::optional<std::filesystem::path>& temp_file) noexcept;

// The text, or "-1" when there is none.
[[nodiscard]] std::string field_or_minus_one(std::optional<std::string_view> value);

// The reply of every internal failure of the endpoint: 500 {"code":1006,"error":"Database
// update failed"}, whatever failed.
[[nodiscard]] Reply db_failure_response();

// ".upload_tmp_" N "_" S: N nanoseconds since the epoch (0 before it), S the counter value.
[[nodiscard]] std::string temp_upload_name(std::int64_t nanoseconds, std::size_t sequence);

}  // namespace fennimo::server
