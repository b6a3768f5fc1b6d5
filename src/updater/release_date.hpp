#pragma once
// A release's publication date as a manifest gives it (RFC 3339: "2024-01-15T17:30:12.25-05:00")
// and the text form the update check answers with ("2024-01-15 17:30:12.25 -05:00:00").
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace updater {

// The local date and time at the given offset from UTC, kept as written.
struct ReleaseDate {
  int32_t year = 1970;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  int32_t offset_seconds = 0;  // east of UTC is positive
};

common::Result<ReleaseDate> parse_rfc3339(std::string_view text);

// Year padded to four digits (signed outside 0..9999), hour unpadded, the fraction with its
// trailing zeros removed (at least one digit), the offset as +HH:MM:SS.
std::string format_release_date(const ReleaseDate& date);

}  // namespace updater
