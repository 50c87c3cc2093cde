/*
 * Turns the phone's file date, given as Unix seconds in decimal text, into a month folder name
 * such as "2023-11". subdir_for parses the text as signed seconds and falls back to the given
 * current time when the date is absent, unreadable or negative. It then divides the seconds into
 * whole days and maps those days to a proleptic Gregorian year and month.
 */
#include "store/file_date.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace fennimo::store {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports a value past uint64 as out of range, and the end check confirms that every
  // digit was consumed.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parse_signed_seconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  // A negative value may reach one past int64's maximum, the magnitude of int64's minimum, which
  // cannot be negated as int64 and so is returned directly.
  if (*magnitude > max + 1) return std::nullopt;
  if (*magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_unsigned_seconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

CivilMonth civil_month_from_days(std::int64_t days) {
  // Shifting by 719,468 days puts day 0 on 1 March of year 0, and an era is 400 years of 146,097
  // days; the negative branch makes the division floor. Day 0 traces to era 4, day of era 135,080,
  // year of era 369, day of year 306 and month index 10, which gives January 1970.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t day_of_era = z - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  // The year here begins on 1 March, so that the leap day is its last day.
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const auto month = static_cast<unsigned>(day_of_year < 306 ? month_index + 3 : month_index - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return CivilMonth{year, month};
}

std::string month_folder_name(std::int64_t unix_seconds) {
  const CivilMonth civil = civil_month_from_days(unix_seconds / 86'400);
  return fmt::format("{:04}-{:02}", civil.year, civil.month);
}

std::int64_t unix_seconds_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string subdir_for(const std::optional<std::string>& file_date, std::int64_t now_seconds) {
  std::optional<std::int64_t> seconds;
  if (file_date) seconds = parse_signed_seconds(*file_date);
  // Negative seconds also fall back, so the day count below is 0 or more.
  if (!seconds || *seconds < 0) seconds = now_seconds;
  return month_folder_name(*seconds);
}

}  // namespace fennimo::store
