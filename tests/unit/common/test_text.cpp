/*
 * Puts the text helpers through inputs where Unicode rules and byte-wise or ASCII rules give
 * different answers, comparing each result with a literal.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

using namespace common;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  hello \n", "hello"},
      {"\u00a0\u2003word\u3000", "word"},          // no-break space, em space, ideographic space
      {"\u200bword", "\u200bword"},                // zero-width space is not white space
      {"\t\r\n\v\f", ""},
      {"a b", "a b"},
      {"caf\u00e9 ", "caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, SplitWhitespaceDropsEmptyPieces) {
  // U+2028 has to part the first two words by itself, while the run of space, tab and space counts
  // as one separator.
  auto pieces = split_whitespace("  one\u2028two \t three\u00a0");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "one");
  EXPECT_EQ(pieces[1], "two");
  EXPECT_EQ(pieces[2], "three");
  EXPECT_TRUE(split_whitespace(" \n ").empty());
}

TEST(Text, LowercaseIsFullUnicode) {
  EXPECT_EQ(to_lowercase("Right COMMAND"), "right command");
  EXPECT_EQ(to_lowercase("\u00c9T\u00c9"), "\u00e9t\u00e9");
  EXPECT_EQ(to_lowercase("\u0130"), "i\u0307");        // dotted capital I becomes two code points
  EXPECT_EQ(to_lowercase("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  EXPECT_EQ(to_lowercase(""), "");
}

TEST(Text, Utf8Helpers) {
  EXPECT_TRUE(is_valid_utf8("h\u00e9llo"));
  EXPECT_FALSE(is_valid_utf8("\xff\xfe"));
  // Six code points take ten bytes here, four for the plain letters, two for é and four for the
  // emoji, so a byte count would fail.
  EXPECT_EQ(char_count("h\u00e9llo\U0001F600"), 6u);
}
