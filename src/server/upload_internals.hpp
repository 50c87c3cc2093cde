#pragma once

// The upload endpoint's limits, temporary-file names and shared replies, for the route of
// upload.hpp and its tests.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/reply.hpp"

namespace fennimo::server {

// Text fields are held in memory until decoded: at most this many bytes are kept of one; a
// longer one is read to its end and dropped, and the request is rejected.
inline constexpr std::size_t text_field_limit = std::size_t{8} * 1024;

// Deletes the temporary file when one is given; a failed deletion is of no consequence.
void remove_temp_upload(const std::optional<std::filesystem::path>& temp_file) noexcept;

// The text, or "-1" when there is none.
[[nodiscard]] std::string field_or_minus_one(std::optional<std::string_view> value);

// The reply of every internal failure of the endpoint: 500 {"code":1006,"error":"Database
// update failed"}, whatever failed.
[[nodiscard]] Reply db_failure_response();

// ".upload_tmp_" N "_" S: N nanoseconds since the epoch (0 before it), S the counter value.
[[nodiscard]] std::string temp_upload_name(std::int64_t nanoseconds, std::size_t sequence);

// The name of the next part named "file" of the process: temp_upload_name with the time now and
// the next value of a counter that the process's parts share, so that two parts that begin in
// the same nanosecond still get different temporary files.
[[nodiscard]] std::string next_temp_upload_name();

}  // namespace fennimo::server
