/*
 * Checks the part of ai::LlamaProcessor that works without a model: finding action items in a
 * transcript by keywords, and expanding one item into an email, a ticket or a breakdown from fixed
 * templates. Extraction goes line by line, falls back to two stock items when nothing matches, and
 * adds a summary based on the word count. Results are compared with full strings, so a change in
 * template wording or key order shows up here. The tests share one constant processor, as these
 * calls need no server and leave it unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/llama.hpp"
#include "common/text.hpp"
#include "logged.hpp"

using storage::ActionItem;

using scrivlet_test::logged;
using scrivlet_test::mentioned;

namespace {

const ai::LlamaProcessor kProcessor;
const std::optional<std::string> kNone;
constexpr const char* kContext = "Extracted from meeting transcript";

// Builds n one-letter words, with a newline instead of a space before every seventh, so the word
// count is known in advance and spans several lines. With n = 14 the only newline stands before
// the eighth word.
std::string words(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (i) text += i % 7 ? ' ' : '\n';
    text += 'w';
  }
  return text;
}

}  // namespace

TEST(KeywordExtraction, FindsItemsLineByLine) {
  // The rows show how far each match reaches. An assignee is at most two words after its marker,
  // punctuation included, as in "Maria Lopez,". A deadline runs to the end of the line, so
  // "urgent" ends up in it while also raising the priority. The match is purely textual: "It will
  // rain" counts as an item.
  struct Case {
    std::string line;
    std::optional<std::string> assignee, deadline;
    std::string priority;
  } cases[] = {
      {"Action item: assigned to Maria Lopez, due next Monday, urgent", "Maria Lopez,", "next Monday, urgent", "High"},
      {"John will take care of the budget report by Friday.", "the budget", "Friday.", "Low"},
      {"It will rain", kNone, kNone, "Low"},
      {"Abby will send notes", kNone, "will send notes", "Low"},  // "by" inside "Abby"
      {"We should ship it next week", kNone, kNone, "Low"},       // nothing follows "next week"
      {"Owner: Sam must finish due Tuesday noon", "Sam must", "Tuesday noon", "Low"},
      {"Urgent and important: we must decide", kNone, kNone, "High"},
      {"TODO: ASAP", kNone, kNone, "High"},
      {"This task is a priority", kNone, kNone, "Medium"},
      {"  Assigned to   Ana\t", "Ana", kNone, "Low"},
      // Lower-casing changes byte lengths before the marker ("İ" grows, the Kelvin sign shrinks);
      // the words are still taken from the line as written.
      {"\u0130\u0130\u212A\u212A will handle Zoë Ångström tomorrow", "Zoë Ångström", kNone, "Low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The plain line in front must yield nothing, and the carriage return at the end must not leak
    // into the item. That leaves exactly one item per row.
    auto result = kProcessor.extract_action_items("Nothing here.\n" + c.line + "\r\n");
    ASSERT_EQ(result.action_items.size(), 1u);
    const auto& item = result.action_items[0];
    // The text is the trimmed line in its original case, although matching ignores case.
    EXPECT_EQ(item.text, std::string(common::trim(c.line)));
    EXPECT_EQ(item.assignee, c.assignee);
    EXPECT_EQ(item.deadline, c.deadline);
    EXPECT_EQ(item.context, kContext);
    EXPECT_EQ(item.priority, c.priority);
  }
}

TEST(KeywordExtraction, KeepsLineOrderAndIgnoresLineEndings) {
  const std::string lf = "We need to call Bob\nweather talk\nAlice should review by Monday";
  std::string crlf = "We need to call Bob\r\nweather talk\r\nAlice should review by Monday\r\n";
  auto a = kProcessor.extract_action_items(lf);
  auto b = kProcessor.extract_action_items(crlf);
  // "weather talk" holds no keyword and is dropped; the other two keep their order, so index 1 is
  // Alice's line.
  ASSERT_EQ(a.action_items.size(), 2u);
  EXPECT_EQ(a.action_items[1].deadline, "Monday");
  EXPECT_EQ(a.to_json(), b.to_json());
}

TEST(KeywordExtraction, FallsBackToTwoGeneralItems) {
  testing_support::LogCapture logs;
  // Empty text, text without keywords and blank lines all take the same fallback.
  for (std::string transcript : {"", "The weather was fine.", "\n\n  \n"}) {
    auto result = kProcessor.extract_action_items(transcript);
    // The keys are compared in their written order, which is not alphabetical, so the serializer
    // must keep insertion order.
    EXPECT_EQ(result.to_json().dump(),
              R"({"action_items":[{"text":"Review meeting notes and follow up on discussed items","assignee":null,)"
              R"("deadline":"Next week","context":"General follow-up from meeting","priority":"Medium"},)"
              R"({"text":"Schedule follow-up meeting if needed","assignee":null,"deadline":"This week",)"
              R"("context":"Meeting coordination","priority":"Low"}],)"
              R"("summary":"Brief meeting with key discussion points and action items extracted."})");
  }
  // The length belongs to the empty transcript, the first of the three.
  EXPECT_TRUE(logged(logs, "app_lib::ai::llama", spdlog::level::info, "Extracting action items from transcript (0 chars)"));
  EXPECT_TRUE(logged(logs, "app_lib::ai::llama", spdlog::level::info, "Extracted 2 action items"));
}

TEST(KeywordExtraction, SummaryCountsWords) {
  const std::string brief = "Brief meeting with key discussion points and action items extracted.";
  // The limit is inclusive: 50 words still get the brief summary and 51 are the first to be
  // counted. The number of topics is derived from the word count and not from the content, since
  // all the words here are the same.
  struct Case {
    size_t words;
    std::string summary;
  } cases[] = {
      {14, brief},
      {50, brief},
      {51, "Meeting discussed 2 topics with 51 words of content. Key points and action items have been extracted above."},
      {60, "Meeting discussed 3 topics with 60 words of content. Key points and action items have been extracted above."},
  };
  for (const auto& c : cases) EXPECT_EQ(kProcessor.extract_action_items(words(c.words)).summary, c.summary) << c.words;
}

TEST(Expansion, FillsTheTemplates) {
  // The fields are positional: text, assignee, deadline, context, priority.
  const ActionItem full{"Send the report", "Dana", "Friday", "Quarterly review", "High"};
  auto email = kProcessor.expand_action_item(full, "email");
  ASSERT_TRUE(email);
  EXPECT_EQ(*email,
            "**Email Draft**\n\n**Subject:** Action Item: Send the report\n\n**Body:**\n\nHi Dana,\n\nFollowing up on "
            "our meeting today, I wanted to confirm the action item assigned to you:\n\n**Task:** Send the report\n"
            "**Due Date:** Friday\n**Priority:** High\n\n**Context:** Quarterly review\n\nPlease let me know if you "
            "have any questions or need additional resources to complete this task. I'm available to discuss any "
            "clarifications needed.\n\nBest regards,\n[Your Name]");

  // With all the optional fields absent, each template fills in its own defaults: TBD for assignee
  // and due date, Medium for priority, "Meeting discussion" for context. The email greets "Team"
  // instead of TBD.
  const ActionItem bare{"Fix it", kNone, kNone, kNone, kNone};
  auto ticket = kProcessor.expand_action_item(bare, "ticket");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(*ticket,
            "**Jira Ticket**\n\n**Title:** Fix it\n\n**Description:**\nBased on our meeting discussion, this task needs "
            "to be completed to move the project forward.\n\n**Acceptance Criteria:**\n\u2022 Task completed as "
            "described\n\u2022 All deliverables meet quality standards\n\u2022 Stakeholders are informed of "
            "completion\n\n**Assignee:** TBD\n**Priority:** Medium\n**Due Date:** TBD\n**Context:** Meeting "
            "discussion\n\n**Additional Notes:**\nThis action item was identified during our meeting and requires "
            "attention to ensure project success.");
  EXPECT_THAT(*kProcessor.expand_action_item(bare, "email"), testing::HasSubstr("\n\nHi Team,\n\n"));

  auto details = kProcessor.expand_action_item(bare, "details");
  ASSERT_TRUE(details);
  EXPECT_THAT(*details, testing::StartsWith("**Detailed Breakdown**\n\n**Task:** Fix it\n**Priority:** Medium\n"));
  EXPECT_THAT(*details, testing::HasSubstr("\u2022 Assignee: TBD\n"));
  EXPECT_THAT(*details, testing::HasSubstr("**Context:** Meeting discussion\n\n**Next Steps:**"));
  EXPECT_THAT(*details, testing::EndsWith("is important for project progress."));

  // A present but empty assignee is used as it stands; only an absent one is replaced by "Team".
  const ActionItem empty_assignee{"Call", "", kNone, kNone, kNone};
  EXPECT_THAT(*kProcessor.expand_action_item(empty_assignee, "email"), testing::HasSubstr("\n\nHi ,\n\n"));
}

TEST(Expansion, UnknownTypesAreRefusedAsGiven) {
  // The type has to match exactly: a capital letter or a trailing space is enough to be refused.
  // The error repeats the type unaltered, so for the empty string it ends right after the colon
  // and space.
  for (std::string type : {"Email", "email ", "summary", ""}) {
    auto result = kProcessor.expand_action_item({"x"}, type);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unknown expansion type: " + type);
  }
}
