/*
 * Pins down how long text is cut into overlapping byte ranges, how processed chunks are joined
 * again, and how the words of input and output are compared. Most tests run a table of cases, and
 * the expected offsets count bytes, not characters. The cutting tests go through chunk_spans for
 * exact positions and through create_chunks for the resulting strings and the error messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/llama.hpp"

using ai::ChangeType;
using ai::LlamaProcessor;
using ai::TextChange;

namespace {

// Turns the result into plain pairs that gtest can compare and print. An error is reported as a
// test failure and gives an empty list, so the calling test carries on.
std::vector<std::pair<size_t, size_t>> spans(std::string_view text, uint64_t size, uint64_t overlap) {
  auto result = ai::chunk_spans(text, size, overlap);
  EXPECT_TRUE(result) << result.error();
  std::vector<std::pair<size_t, size_t>> out;
  if (result)
    for (auto s : *result) out.emplace_back(s.start, s.end);
  return out;
}

using Spans = std::vector<std::pair<size_t, size_t>>;

}  // namespace

// Each start lies `overlap` bytes before the previous end: with 5000 bytes, size 2000 and overlap
// 200 the starts are 0, 1800 and 3600. Cutting stops with the first span that reaches the end of
// the text, so no span lies wholly inside the one before it.
TEST(Chunks, SpansFollowSizeAndOverlap) {
  const std::string a5000(5000, 'a'), a2001(2001, 'a'), a2000(2000, 'a');
  struct Case {
    std::string_view text;
    uint64_t size, overlap;
    Spans expected;
  } cases[] = {
      {"", 2000, 200, {}},
      {a2000, 2000, 200, {{0, 2000}}},
      {a2001, 2000, 200, {{0, 2000}, {1800, 2001}}},
      {a5000, 2000, 200, {{0, 2000}, {1800, 3800}, {3600, 5000}}},
      {"abcdefghij", 4, 0, {{0, 4}, {4, 8}, {8, 10}}},
      {"abcdefghij", 4, 3, {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {4, 8}, {5, 9}, {6, 10}}},
      {"abc", 1, 0, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text.size() << " bytes, size " << c.size << ", overlap " << c.overlap);
    EXPECT_EQ(spans(c.text, c.size, c.overlap), c.expected);
  }
}

TEST(Chunks, NeverSplitACharacter) {
  // "é" is two bytes: ends and starts that would fall inside one move back to its start.
  const std::string text = "aé" + std::string("éééé");  // a at 0, é at 1,3,5,7,9; 11 bytes
  EXPECT_EQ(spans(text, 4, 0), (Spans{{0, 3}, {3, 7}, {7, 11}}));
  // The first end, 4, moves back to 3. One byte of overlap then gives 2, which is inside the "é"
  // at 1, so the next span starts at 1.
  EXPECT_EQ(spans(text, 4, 1), (Spans{{0, 3}, {1, 5}, {3, 7}, {5, 9}, {7, 11}}));
  // Four-byte characters with a chunk size that holds exactly one.
  const std::string emoji = "\U0001F600\U0001F601\U0001F602";
  EXPECT_EQ(spans(emoji, 4, 0), (Spans{{0, 4}, {4, 8}, {8, 12}}));
  EXPECT_EQ(spans(emoji, 6, 3), (Spans{{0, 4}, {4, 8}, {8, 12}}));  // overlap would step back: move on one character
  // A chunk size smaller than a character: each chunk still holds one whole character.
  EXPECT_EQ(spans("ab\U0001F600", 3, 0), (Spans{{0, 2}, {2, 6}}));
  EXPECT_EQ(spans(emoji, 2, 1), (Spans{{0, 4}, {4, 8}, {8, 12}}));

  auto chunks = LlamaProcessor::create_chunks(text, 4, 1);
  ASSERT_TRUE(chunks);
  EXPECT_THAT(*chunks, testing::ElementsAre("aé", "éé", "éé", "éé", "éé"));
}

// An overlap equal to the size is refused as well, since the next start would not advance.
TEST(Chunks, RefuseImpossibleSizes) {
  struct Case {
    std::string_view text;
    uint64_t size, overlap;
    std::string error;
  } cases[] = {
      {"abc", 0, 0, "Invalid chunk size 0: a chunk must hold at least one character"},
      {"abc", 2, 2, "Invalid chunk overlap 2: it must be smaller than the chunk size 2"},
      {"abc", 100, 200, "Invalid chunk overlap 200: it must be smaller than the chunk size 100"},
  };
  for (const auto& c : cases) {
    auto result = LlamaProcessor::create_chunks(c.text, c.size, c.overlap);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(Chunks, MalformedTextStillEnds) {
  // Every byte here looks like the inside of a character, so moving back finds no character start.
  // The test asks only that cutting ends, covers the text to its last byte and stays within it.
  const std::string stray(10, '\x80');  // continuation bytes without a lead byte
  auto result = ai::chunk_spans(stray, 3, 1);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->back().end, stray.size());
  for (auto s : *result) EXPECT_LE(s.end, stray.size());
}

TEST(Stitch, DropsTheOverlapOfEachLaterText) {
  struct Case {
    std::vector<std::string> processed;
    uint64_t overlap;
    std::string joined;
  } cases[] = {
      {{}, 200, ""},
      {{"only"}, 2, "only"},
      {{"abcd", "cdef", "efgh"}, 2, "abcdefgh"},
      {{"abc", "def"}, 0, "abcdef"},
      {{"abc", "de", "xyz"}, 2, "abcz"},  // a text of at most overlap bytes adds nothing
      {{"x", "aéb"}, 2, "xb"},            // a cut inside "é" moves to its end
      {{"", "abc"}, 1, "bc"},
  };
  // The overlap is dropped by length without comparing contents: "xyz" after "de" adds just "z",
  // and "abc" after an empty text still loses its "a".
  for (const auto& c : cases) EXPECT_EQ(LlamaProcessor::stitch_chunks(c.processed, c.overlap), c.joined);
}

// Words are paired by position, not aligned, so dropping "um" shifts each later word and reports
// it as changed. The side that runs out of words is padded with empty strings. The last case shows
// that a no-break space separates words like any other blank, and "ÉTÉ" that case is compared
// beyond ASCII.
TEST(Changes, PairWordsByIndexAndClassify) {
  struct Case {
    std::string input, output;
    std::vector<TextChange> expected;
  } cases[] = {
      {"hello world", "Hello world", {{"hello", "Hello", ChangeType::Formatting, 0}}},
      {"um I think",
       "I think",
       {{"um", "I", ChangeType::WordCorrection, 0},
        {"I", "think", ChangeType::WordCorrection, 1},
        {"think", "", ChangeType::WordCorrection, 2}}},
      {"end.", "ends", {{"end.", "ends", ChangeType::Punctuation, 0}}},
      {"Hello,", "Hello.", {{"Hello,", "Hello.", ChangeType::Grammar, 0}}},
      {"cat", "dog", {{"cat", "dog", ChangeType::Grammar, 0}}},
      {"Hello,", "Hello", {{"Hello,", "Hello", ChangeType::WordCorrection, 0}}},
      {"ÉTÉ", "été", {{"ÉTÉ", "été", ChangeType::Formatting, 0}}},
      {"", "new words", {{"", "new", ChangeType::WordCorrection, 0}, {"", "words", ChangeType::WordCorrection, 1}}},
      {" same\u00a0 words\n", "same words", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    EXPECT_EQ(LlamaProcessor::generate_changes(c.input, c.output), c.expected);
  }
}
