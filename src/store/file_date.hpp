#pragma once

// Reading the phone's file date (Unix seconds as decimal text) and the month folder it names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennimo::store {

// An optional "+" or "-", then one or more ASCII digits and nothing else, within int64.
std::optional<std::int64_t> parse_signed_seconds(std::string_view text);

// An optional "+", then one or more ASCII digits and nothing else, within uint64.
std::optional<std::uint64_t> parse_unsigned_seconds(std::string_view text);

struct CivilMonth {
  std::int64_t year;
  unsigned month;  // 1 to 12
};

// The proleptic Gregorian year and month of a day counted from 1970-01-01 (day 0).
CivilMonth civil_month_from_days(std::int64_t days);

// "2023-11": the UTC month of `unix_seconds` (0 or more); years past 9999 get more digits.
std::string month_folder_name(std::int64_t unix_seconds);

// The clock's Unix seconds, 0 when it reads a time before the epoch.
std::int64_t unix_seconds_now();

// The month folder of a set: of its file date when that reads as seconds of 0 or more, of
// `now_seconds` otherwise.
std::string subdir_for(const std::optional<std::string>& file_date, std::int64_t now_seconds);

}  // namespace fennimo::store
