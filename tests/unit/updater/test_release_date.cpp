/*
 * Parses RFC 3339 dates and checks the text they are written back as, along with the error for
 * malformed ones. One test fills the date structure by hand, to reach years and offsets that the
 * parsed examples don't contain.
 */
#include <gtest/gtest.h>

#include "updater/release_date.hpp"

using updater::format_release_date;
using updater::parse_rfc3339;

namespace {

TEST(ReleaseDate, ManifestDatesInAnswerForm) {
  // The hour loses its leading zero while minutes and seconds keep theirs. Whole seconds gain
  // ".0", and the offset gains a seconds part.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-15T09:05:00Z", "2024-01-15 9:05:00.0 +00:00:00"},
      {"2024-01-15T17:30:12.25-05:00", "2024-01-15 17:30:12.25 -05:00:00"},
      {"2024-01-15T00:00:00.5+00:00", "2024-01-15 0:00:00.5 +00:00:00"},
      {"2024-01-15T23:59:59.0015+05:30", "2024-01-15 23:59:59.0015 +05:30:00"},
      {"2024-01-15T10:00:00.00000001z", "2024-01-15 10:00:00.00000001 +00:00:00"},
      {"2024-02-29t10:00:00.1234567891Z", "2024-02-29 10:00:00.123456789 +00:00:00"},  // beyond nanoseconds
      {"0001-12-31 01:02:03-00:45", "0001-12-31 1:02:03.0 -00:45:00"},
  };
  for (auto [text, expected] : cases) {
    auto date = parse_rfc3339(text);
    ASSERT_TRUE(date) << text << ": " << date.error();
    EXPECT_EQ(format_release_date(*date), expected) << text;
  }
}

TEST(ReleaseDate, YearsOutsideFourDigitsCarryTheirSign) {
  updater::ReleaseDate date;
  date.year = 10000;
  EXPECT_EQ(format_release_date(date), "+10000-01-01 0:00:00.0 +00:00:00");
  date.year = -44;
  // This is -18007 seconds. The sign stands once in front, and the parts come from the absolute
  // value: 05:00:07.
  date.offset_seconds = -(5 * 3600 + 7);
  EXPECT_EQ(format_release_date(date), "-0044-01-01 0:00:00.0 -05:00:07");
}

TEST(ReleaseDate, RefusesMalformedDates) {
  // Day limits follow the calendar: 29 February fails for 2023 but is accepted for 2024 above. The
  // offset is required and needs its colon, and a decimal point needs digits after it.
  for (const char* text : {"", "2024-01-15", "2024-01-15T09:05Z", "2024-01-15T09:05:00", "2024-13-01T00:00:00Z",
                           "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-01-15T24:00:00Z",
                           "2024-01-15T09:60:00Z", "2024-01-15T09:05:00.Z", "2024-01-15T09:05:00+0500",
                           "2024-01-15T09:05:00Z trailing", "24-01-15T09:05:00Z"}) {
    auto date = parse_rfc3339(text);
    ASSERT_FALSE(date) << text;
    EXPECT_EQ(date.error(), std::string("invalid release date \"") + text + "\"");
  }
}

}  // namespace
