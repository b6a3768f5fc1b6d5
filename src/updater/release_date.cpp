/*
 * Reads an RFC 3339 timestamp into a ReleaseDate and prints one in a fixed layout. The parser
 * moves a single position through the text; digits() and expect() advance it only on success, so
 * their chained calls stop at the first mismatch. The local time and its offset are stored as
 * written, and neither direction converts to UTC.
 */
#include "updater/release_date.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace updater {

namespace {

// Full centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool is_leap(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int32_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12 to stay inside the table; parse_rfc3339() tests it before asking for
  // the days.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t width, int& out) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    // After a failure `out` may hold part of a number, so it counts only when the call returns
    // true.
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool expect(std::string_view s, size_t& pos, std::string_view one_of) {
  if (pos >= s.size() || one_of.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

common::Result<ReleaseDate> parse_rfc3339(std::string_view s) {
  auto invalid = [&] { return common::fail(fmt::format("invalid release date \"{}\"", s)); };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, "-") || !digits(s, pos, 2, month) || !expect(s, pos, "-") ||
      !digits(s, pos, 2, day) || !expect(s, pos, "Tt ") || !digits(s, pos, 2, hour) || !expect(s, pos, ":") ||
      !digits(s, pos, 2, minute) || !expect(s, pos, ":") || !digits(s, pos, 2, second))
    return invalid();
  // Seconds end at 59, so a leap second written as 23:59:60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return invalid();
  ReleaseDate date{year, uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute), uint8_t(second), 0, 0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t count = 0;
    // Digits past the ninth are still counted and skipped, so a long fraction is valid and cannot
    // overflow the field.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++count)
      if (count < 9) date.nanosecond = date.nanosecond * 10 + uint32_t(s[pos] - '0');  // finer digits dropped
    if (count == 0) return invalid();
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 and seven more zeros make it
    // 250000000.
    for (size_t i = count; i < 9; ++i) date.nanosecond *= 10;
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int oh, om;
    // The zone is mandatory: a time with neither Z nor a signed offset is an error.
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return invalid();
    const int sign = s[pos++] == '-' ? -1 : 1;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ":") || !digits(s, pos, 2, om) || oh > 23 || om > 59)
      return invalid();
    // "-05:30" becomes -(5 * 3600 + 30 * 60) = -19800.
    date.offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (pos != s.size()) return invalid();
  return date;
}

std::string format_release_date(const ReleaseDate& d) {
  // Years outside 0 to 9999 get a sign, so -5 prints as "-0005". The parser's four digits cannot
  // produce such a year, but a ReleaseDate can hold one.
  std::string year = d.year >= 0 && d.year <= 9999 ? fmt::format("{:04}", d.year)
                                                   : fmt::format("{}{:04}", d.year < 0 ? '-' : '+', std::abs(d.year));
  // Padded to nine digits before the trailing zeros go, so 250000000 leaves "25"; one digit is
  // always kept, and zero prints as "0".
  std::string fraction = fmt::format("{:09}", d.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed separately, so the divisions work on the magnitude: -19800 gives
  // "-05:30:00". A whole result looks like "2024-01-15 09:05:00.0 +00:00:00".
  const int32_t offset = std::abs(d.offset_seconds);
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, d.month, d.day, d.hour, d.minute,
                     d.second, fraction, d.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60,
                     offset % 60);
}

}  // namespace updater
