/*
 * Covers the steps between a JSON action and an e-mail draft: reading new actions, turning stored
 * ones into action items, cutting a passage around the anchors, and composing the message. The
 * first three are tested on values in memory. The draft tests store a transcript and an action
 * first, because generate_email_draft gets only an action id and loads both rows itself. Error
 * texts and JSON output are compared in full, so a change in wording or key order fails here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/email_draft.hpp"
#include "db_fixture.hpp"
#include "ipc/json_read.hpp"

namespace {

using ipc::Json;
using testing_support::DbTest;

TEST(NewActionJson, ReadsObjectsAndSevenValueArrays) {
  // The key "priority" is not a field of the record and is passed over without an error.
  auto minimal = db::NewAction::from_json(Json::parse(R"({"kind":"task","title":"Call","priority":"high"})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->kind, "task");
  EXPECT_EQ(minimal->title, "Call");
  EXPECT_FALSE(minimal->body || minimal->anchor_start || minimal->anchor_end || minimal->anchor_hash ||
               minimal->data_json);

  auto nulls = db::NewAction::from_json(Json::parse(R"({"kind":"k","title":"t","anchor_start":null,"body":null})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->anchor_start);

  // In the array form the position alone names the field. A negative anchor is accepted at this
  // stage; extract_context later answers it with an empty passage.
  auto array = db::NewAction::from_json(Json::parse(R"(["email","Mail","b",1,-2,"h","{}"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->anchor_end, -2);
  EXPECT_EQ(array->data_json, "{}");
}

TEST(NewActionJson, RefusalsNameTheFieldOrTheShape) {
  // 9223372036854775808 is one more than the largest signed 64-bit value, so it is a valid JSON
  // integer that still does not fit. Arrays are read element by element, which is why [5,"t"]
  // reports the wrong type of its first value and not its short length. data_json has to be a
  // string that holds JSON, so a nested object is refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"task"})", "missing field `title`"},
      {R"({"kind":"task","title":"t","anchor_start":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"kind":"task","title":"t","anchor_end":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"task","title":"t","data_json":{"to":"x"}})", "invalid type: map, expected a string"},
      {R"({"kind":5,"title":"t"})", "invalid type: integer `5`, expected a string"},
      // A type error met before the end of the object wins over a field missing at the end.
      {R"({"title":5})", "invalid type: integer `5`, expected a string"},
      {R"(["task","t"])", "invalid length 2, expected struct NewAction with 7 elements"},
      {R"(["task","t",null,null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
      {R"([5,"t"])", "invalid type: integer `5`, expected a string"},
      {R"("task")", "invalid type: string \"task\", expected struct NewAction"},
  };
  for (const auto& [json, error] : cases) {
    auto item = db::NewAction::from_json(Json::parse(json));
    ASSERT_FALSE(item) << json;
    EXPECT_EQ(item.error(), error) << json;
  }
}

// The default body differs from the other values, which shows at once whether a context came from
// the column.
db::Action stored_action(std::optional<std::string> data_json, std::optional<std::string> body = "the body") {
  db::Action a;
  a.kind = "task";
  a.title = "the title";
  a.body = std::move(body);
  a.data_json = std::move(data_json);
  return a;
}

TEST(ActionItemDto, TakesStringsFromDataJsonElseTheColumns) {
  // Whether data_json parses decides where context comes from: with none, or with text that is not
  // JSON, it is the body; with JSON of any shape, even an array, the body is ignored. Task and
  // type fall back to title and kind either way.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, R"({"task":"the title","assignee":null,"deadline":null,"context":"the body","type":"task"})"},
      {"not json", R"({"task":"the title","assignee":null,"deadline":null,"context":"the body","type":"task"})"},
      {R"({"task":"T","assignee":"Ana","deadline":"Fri","context":"C","type":"Misc"})",
       R"({"task":"T","assignee":"Ana","deadline":"Fri","context":"C","type":"Misc"})"},
      // An object without context: the body is not used in its place; non-strings count as missing.
      {R"({"assignee":5,"deadline":null,"type":{"x":1}})",
       R"({"task":"the title","assignee":null,"deadline":null,"context":null,"type":"task"})"},
      {R"([1,2])", R"({"task":"the title","assignee":null,"deadline":null,"context":null,"type":"task"})"},
  };
  for (const auto& [data, expected] : cases) {
    EXPECT_EQ(db::ActionItemDto::from(stored_action(data)).to_json().dump(), expected) << data.value_or("(none)");
  }
  EXPECT_EQ(db::ActionItemDto::from(stored_action(std::nullopt, std::nullopt)).to_json()["context"], nullptr);
}

TEST(ExtractContext, CutsAWindowAroundTheAnchorsOnCharacterBoundaries) {
  const std::string ascii(1000, 'a');
  struct Case {
    int64_t start, end;
    size_t first, length;
  };
  // The window runs from start - 200 to end + 200, cut to the 1000 bytes of text. For 50 and 60
  // that is 0 to 260; for 900 and 950 it is 700 to 1000, so 300 bytes.
  const Case cases[] = {
      {50, 60, 0, 260},     // clipped at the start
      {900, 950, 700, 300},  // clipped at the end
      {500, 500, 300, 400},
      {1200, 1300, 1000, 0},  // start 200 past the end: empty but at the boundary
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::extract_context(ascii, c.start, c.end, 200), ascii.substr(c.first, c.length)) << c.start;

  // In turn: a negative start, a negative end, edges that cross (701 to 300), and a first edge at
  // 1001, one past the text.
  for (auto [start, end] : std::vector<std::pair<int64_t, int64_t>>{{-1, 10}, {10, -1}, {901, 100}, {1201, 1300}})
    EXPECT_EQ(db::extract_context(ascii, start, end, 200), "") << start << ".." << end;
  // Adding 200 to the largest 64-bit value would overflow, so the end must be limited without a
  // plain addition.
  EXPECT_EQ(db::extract_context(ascii, 0, INT64_MAX, 200), ascii);

  // "é" is two bytes; an edge on its second byte gives nothing at all.
  const std::string accented = std::string(9, 'a') + "\xc3\xa9" + std::string(9, 'b');  // é at bytes 9-10
  EXPECT_EQ(db::extract_context(accented, 12, 12, 2), "");   // first edge at byte 10
  EXPECT_EQ(db::extract_context(accented, 5, 8, 2), "");     // last edge at byte 10
  // The window is bytes 9 to 13, starting on the first byte of é, so é and two letters come back.
  // The literal is in two parts because b is a hex digit and would be taken into the escape.
  EXPECT_EQ(db::extract_context(accented, 11, 11, 2), "\xc3\xa9" "bb");
}

class EmailDraftTest : public DbTest {
 protected:
  // Stores one action under meeting.md and reads its id back as the highest in the table. Without
  // cleaned text set_cleaned is not called, so a new transcript has none. If the insert fails on
  // an empty table, scalar gives "NULL" and stoll throws, which ends the test.
  int64_t add_action(db::NewAction item, std::optional<std::string> cleaned) {
    int64_t transcript = add_transcript("meeting.md");
    if (cleaned) {
      EXPECT_TRUE(db->set_cleaned("meeting.md", *cleaned, "{}"));
    }
    EXPECT_TRUE(db->insert_actions(transcript, {item}));
    return std::stoll(scalar("SELECT max(id) FROM actions"));
  }
  std::string body_with(const std::string& title, const std::string& passage) {
    return "Hi,\n\nFollowing up on our recent discussion, I wanted to bring your attention to this action item:\n\n" +
           title + "\n\nContext from the meeting:\n---\n" + passage +
           "\n---\n\nPlease let me know if you have any questions or need additional information.\n\nBest regards";
  }
};

TEST_F(EmailDraftTest, QuotesTheAnchoredPassageOfTheCleanedText) {
  std::string cleaned = std::string(300, 'x') + "Send the budget" + std::string(300, 'y');
  // The 15 characters of "Send the budget" sit at 300 to 315. With 200 more on each side the
  // passage is 100 to 515, which is the substr(100, 415) expected below.
  int64_t id = add_action({"email", "Send budget", "fallback body", 300, 315, std::nullopt, std::nullopt}, cleaned);
  auto draft = db::generate_email_draft(*db, id);
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->to_json().dump(),
            Json({{"subject", "Action Item: Send budget"},
                  {"body", body_with("Send budget", cleaned.substr(100, 415))},
                  {"to", nullptr},
                  {"cc", nullptr}})
                .dump());
  // Drafting only reads: it records no run and leaves the action open.
  EXPECT_EQ(scalar("SELECT count(*) FROM runs"), "0");
  EXPECT_EQ(scalar("SELECT status FROM actions"), "open");
}

TEST_F(EmailDraftTest, FallsBackToTheBodyOnlyWithoutAnchorsOrCleanedText) {
  struct Case {
    db::NewAction item;
    std::optional<std::string> cleaned;
    std::string passage;
  };
  const Case cases[] = {
      {{"task", "T", "the body", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "cleaned", "the body"},
      {{"task", "T", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "cleaned", ""},
      {{"task", "T", "the body", 0, 3, std::nullopt, std::nullopt}, std::nullopt, "the body"},
      // Anchors that select nothing give an empty passage; the body does not stand in.
      {{"task", "T", "the body", 900, 10, std::nullopt, std::nullopt}, "cleaned", ""},
  };
  for (const auto& c : cases) {
    // The transcripts must go too. An upsert keeps the cleaned text of an existing row, so the
    // third case, which needs a transcript without any, would otherwise inherit "cleaned" from the
    // case before it.
    exec("DELETE FROM actions; DELETE FROM transcripts;");
    int64_t id = add_action(c.item, c.cleaned);
    auto draft = db::generate_email_draft(*db, id);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->body, body_with("T", c.passage));
  }
}

TEST_F(EmailDraftTest, MissingRowsAreNamed) {
  auto no_action = db::generate_email_draft(*db, 77);
  ASSERT_FALSE(no_action);
  EXPECT_EQ(no_action.error(), "Action not found");

  int64_t id = add_action({"task", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt);
  // An empty title is accepted and leaves the bare prefix as the subject.
  EXPECT_EQ(db::generate_email_draft(*db, id)->subject, "Action Item: ");
  exec("DELETE FROM transcripts");  // foreign keys are off on this connection: the action stays
  auto orphan = db::generate_email_draft(*db, id);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "Transcript not found");
}

}  // namespace
