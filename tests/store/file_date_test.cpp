/*
 * Tests the date helpers: strict parsing of signed and unsigned whole seconds, the year-month
 * folder name for seconds since 1970, and the conversion from a day count to a calendar month.
 */
#include "store/file_date.hpp"

#include <gtest/gtest.h>

namespace fennimo::store {
namespace {

TEST(ParseSignedSeconds, AcceptsOnlyASignAndDigitsWithinInt64) {
  EXPECT_EQ(parse_signed_seconds("0"), 0);
  EXPECT_EQ(parse_signed_seconds("+100"), 100);
  EXPECT_EQ(parse_signed_seconds("-0"), 0);
  EXPECT_EQ(parse_signed_seconds("-5"), -5);
  EXPECT_EQ(parse_signed_seconds("007"), 7);
  EXPECT_EQ(parse_signed_seconds("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_signed_seconds("-9223372036854775808"), INT64_MIN);
  // Whitespace, repeated or mixed signs, fractions and values one past either int64 bound are all
  // refused rather than clamped.
  for (const char* bad : {"", "+", "-", "abc", "1a", " 1", "1 ", "+-1", "-+1", "++1", "1.5",
                          "9223372036854775808", "-9223372036854775809", "99999999999999999999999"})
    EXPECT_EQ(parse_signed_seconds(bad), std::nullopt) << bad;
}

TEST(ParseUnsignedSeconds, RefusesAnyMinusAndValuesPastUint64) {
  EXPECT_EQ(parse_unsigned_seconds("+100"), 100u);
  EXPECT_EQ(parse_unsigned_seconds("18446744073709551615"), UINT64_MAX);
  // -0 is refused here although the signed parser takes it, so any leading minus fails.
  for (const char* bad : {"", "+", "-0", "-5", "abc", "++1", "18446744073709551616"})
    EXPECT_EQ(parse_unsigned_seconds(bad), std::nullopt) << bad;
}

TEST(MonthFolderName, GrowsPastFourDigitsAfterYear9999) {
  EXPECT_EQ(month_folder_name(0), "1970-01");
  EXPECT_EQ(month_folder_name(253'402'300'799), "9999-12");
  // Years are neither padded nor capped at four digits. 253402300800, one second after the 9999-12
  // value above, names 10000-01.
  EXPECT_EQ(month_folder_name(253'402'300'800), "10000-01");
  EXPECT_EQ(month_folder_name(910'692'730'085), "30828-09");
}

TEST(MonthFolderName, HandlesTheLargestSignedSecondsWithoutOverflow) {
  // 292277026596-12-04 is the UTC date of INT64_MAX seconds.
  EXPECT_EQ(month_folder_name(INT64_MAX), "292277026596-12");
}

TEST(CivilMonth, MarchStartedYearMapsBackToTheCalendar) {
  // 2000-02-29 is day 11016, 2000-03-01 day 11017, 2001-01-01 day 11323.
  EXPECT_EQ(civil_month_from_days(11'016).month, 2u);
  EXPECT_EQ(civil_month_from_days(11'017).month, 3u);
  // Day 11322, the eve of 2001-01-01, must still read as year 2000 once the March-started count is
  // mapped back.
  EXPECT_EQ(civil_month_from_days(11'322).year, 2000);
  EXPECT_EQ(civil_month_from_days(11'323).year, 2001);
  EXPECT_EQ(civil_month_from_days(11'323).month, 1u);
}

}  // namespace
}  // namespace fennimo::store
