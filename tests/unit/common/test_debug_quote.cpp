#include <gtest/gtest.h>

#include "common/debug_quote.hpp"

TEST(DebugQuote, EscapesLikeDebugFormatting) {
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
