#pragma once

// Giving the files of a committed set the phone's file date as their time. Never fails the
// commit: every outcome is logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calls.hpp"

namespace fennimo::store {

inline constexpr int file_time_attempts = 15;
inline constexpr std::chrono::milliseconds file_time_retry_pause{200};

// The last second whose file time (100-ns intervals since 1601-01-01) still fits in int64.
inline constexpr std::uint64_t max_file_time_seconds = 910'692'730'085;

// seconds * 10,000,000 + 116,444,736,000,000,000; none beyond `max_file_time_seconds`.
std::optional<std::uint64_t> file_time_from_seconds(std::uint64_t unix_seconds);

// Sets the time of every path from `file_date`, trying each file up to `file_time_attempts`
// times with `file_time_retry_pause` between attempts. No date, or one that does not read as
// unsigned seconds, sets nothing.
void set_file_times(std::string_view set_id, const std::optional<std::string>& file_date,
                    const std::vector<std::filesystem::path>& paths,
                    const platform::FileTimeCalls& calls);

}  // namespace fennimo::store
