/*
 * Checks how versions are parsed, written back and ordered. Ordering is tested on one ascending
 * list, so a new case belongs at its right place in that list.
 */
#include <gtest/gtest.h>

#include "updater/version.hpp"

using updater::SemVer;

namespace {

// Throws on malformed text, so it is meant for versions known to be valid.
SemVer v(const char* text) { return SemVer::parse(text).value(); }

TEST(SemVer, ParsesAndWritesCanonicalText) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.8.2", "0.8.2"},
      {"v1.10.0", "1.10.0"},
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5"},
      {"2.0.0+20240115", "2.0.0+20240115"},
      {"1.0.0-x-y.0", "1.0.0-x-y.0"},
  };
  for (auto [text, canonical] : cases) EXPECT_EQ(v(text).text(), canonical) << text;
}

TEST(SemVer, RefusesMalformedVersions) {
  // Numbers may not start with a zero, not even in a pre-release part, and the 20-digit number is
  // too large for 64 bits.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
                           "1.2.x", " 1.2.3", "1.2.3 ", "V1.2.3", "vv1.2.3", "99999999999999999999.0.0", "1.2.3-ä"}) {
    auto parsed = SemVer::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), std::string("invalid version \"") + text + "\"");
  }
}

TEST(SemVer, PrecedenceFollowsTheStandardChain) {
  // Numeric parts compare as numbers, so beta.2 comes before beta.11, and a pre-release comes
  // before its release.
  const char* ascending[] = {"0.8.2",         "0.8.10",         "0.9.0",          "1.0.0-alpha",
                             "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",    "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0",          "1.0.1",
                             "10.0.0"};
  // Compares neighbours in both directions, so an ordering that isn't symmetric is caught too.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(precedence(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(precedence(v(ascending[i + 1]), v(ascending[i])), std::strong_ordering::greater);
  }
  // Build parts don't affect the order.
  EXPECT_EQ(precedence(v("1.0.0+a"), v("v1.0.0+b")), std::strong_ordering::equal);
}

}  // namespace
