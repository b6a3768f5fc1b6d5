/*
 * Compares two ways of escaping text with exact expected strings. One wraps the text in double
 * quotes and escapes quotes and backslashes; the other leaves those alone, escapes what could
 * break a log line and cuts at a byte limit.
 */
#include <gtest/gtest.h>

#include "common/debug_quote.hpp"

TEST(DebugQuote, EscapesLikeDebugFormatting) {
  // The NUL case passes its length, 5, because a plain literal would end at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::debug_quote(c.in), c.out) << c.in;
}

TEST(DebugQuote, PathsAreQuotedToo) {
  EXPECT_EQ(common::debug_quote(std::filesystem::path("/home/me/Documents/Scrivlet")),
            "\"/home/me/Documents/Scrivlet\"");
}

TEST(LogSafe, EscapesWhatCouldForgeALineAndCutsFloods) {
  struct Case {
    std::string in, out;
    // The limit counts bytes but gives way to whole characters: with 10, nine x and a two-byte
    // character keep 11 bytes.
    size_t max = 100;
  } cases[] = {
      {"plain \"quotes\" and C:\\path stay", "plain \"quotes\" and C:\\path stay"},
      {"caf\u00e9 \U0001F535", "caf\u00e9 \U0001F535"},
      {"Right Alt\n[2026-01-01][00:00:00][app_lib][info] forged", "Right Alt\\n[2026-01-01][00:00:00][app_lib][info] forged"},
      {"a\rb\x1b[2Kc\u2028d\xff", "a\\rb\\u{1b}[2Kc\\u{2028}d\uFFFD"},
      {std::string(10, 'x'), std::string(10, 'x'), 10},
      {std::string(11, 'x'), std::string(10, 'x') + "… [cut: 11 bytes in all]", 10},
      {std::string(9, 'x') + "\u00e9\u00e9", std::string(9, 'x') + "\u00e9… [cut: 13 bytes in all]", 10},  // whole characters
  };
  for (const auto& c : cases) EXPECT_EQ(common::log_safe(c.in, c.max), c.out) << c.in;
}
