/*
 * Exercises the database class against a real SQLite file that the fixture creates afresh for each
 * test. Operations go through db, while the fixture's second connection reads the stored rows back
 * with scalar and plants awkward states with exec, so results are judged by what reached the file.
 * Foreign key enforcement is a setting of each connection: it is on for db, but has to be switched
 * on for the second one where a cascade is wanted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db_fixture.hpp"

namespace {

using testing_support::DbTest;
using testing::ElementsAre;

// Leaves the optional fields unset, which lets a caller test how an action with nothing but a kind
// and a title is stored.
db::NewAction action(std::string title, std::string kind = "task") {
  db::NewAction item;
  item.kind = std::move(kind);
  item.title = std::move(title);
  return item;
}

std::vector<std::string> filenames(const std::vector<db::Transcript>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.filename);
  return out;
}

TEST_F(DbTest, FirstOpenCreatesTheSchemaAndReopeningKeepsTheRows) {
  // Sorting in the inner query gives the joined list a fixed order. SQLite adds two of the names
  // itself: the autoindex backs a uniqueness constraint on transcripts, and sqlite_sequence
  // appears once a table uses AUTOINCREMENT.
  EXPECT_EQ(scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
            "actions,idx_actions_status,idx_actions_transcript_id,idx_runs_transcript_id,runs,"
            "sqlite_autoindex_transcripts_1,sqlite_sequence,transcripts");
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts"), "0");

  int64_t id = add_transcript("a.md", "first");
  ASSERT_TRUE(db->insert_actions(id, {action("call")}));
  auto again = db::Db::create(path);
  ASSERT_TRUE(again) << again.error();
  auto row = (*again)->get_transcript_by_filename("a.md");
  // Lookups have two layers: the outer result tells whether the query worked, the inner optional
  // whether a row was found. Both must hold before the double dereference below.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->raw_md, "first");
  EXPECT_EQ((*again)->list_actions(id)->size(), 1u);
}

TEST(DbOpen, FailsWithTheEnginesMessageAndThePath) {
  testing_support::TempDir dir;
  std::string missing = (dir / "no-such-folder" / "scrivlet.db").native();
  auto db = db::Db::create(missing);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "unable to open database file: " + missing);

  // The explicit length of 11 keeps the zero byte and the four characters after it. Without it the
  // string would end at "/tmp/a", an ordinary path that could be opened.
  auto with_nul = db::Db::create(std::string("/tmp/a\0b.db", 11));
  ASSERT_FALSE(with_nul);
  EXPECT_THAT(with_nul.error(), testing::HasSubstr("nul byte"));
}

TEST_F(DbTest, ForeignKeysAreEnforcedAndDeletesCascade) {
  // The database is still empty, so 999 cannot match a transcript.
  auto refused = db->insert_actions(999, {action("orphan")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "FOREIGN KEY constraint failed");
  auto run = db->insert_run(999, "clean", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT count(*) FROM actions"), "0");

  int64_t id = add_transcript("a.md");
  ASSERT_TRUE(db->insert_actions(id, {action("one"), action("two")}));
  ASSERT_TRUE(db->insert_run(id, "clean", "remove_disfluencies", "1.0", R"({"ms":3})"));
  // Without this the second connection would delete the transcript alone, and two actions and a
  // run would stay behind.
  exec("PRAGMA foreign_keys = ON");
  ASSERT_EQ(exec("DELETE FROM transcripts WHERE id = " + std::to_string(id)), "");
  EXPECT_EQ(scalar("SELECT count(*) FROM actions"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM runs"), "0");
}

TEST_F(DbTest, IdsOfDeletedTranscriptsAreNeverHandedOutAgain) {
  add_transcript("a.md");
  // The row to delete must be the one with the highest id. A plain SQLite integer key takes the
  // highest existing id plus one, and would hand this same id to c.md.
  int64_t newest = add_transcript("b.md");
  exec("DELETE FROM transcripts WHERE filename = 'b.md'");
  EXPECT_GT(add_transcript("c.md"), newest);
}

TEST_F(DbTest, UpsertKeepsTheRowItsCreationAndItsCleanUp) {
  int64_t id = add_transcript("a.md", "first");
  ASSERT_TRUE(db->set_cleaned("a.md", "clean", R"({"prompt":"x"})"));
  // Backdating both stamps makes a later write visible without waiting for the clock to move on:
  // updated_at must leave 2020 and created_at must stay there.
  exec("UPDATE transcripts SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");
  // Rows of all three tables in between must not change the id that comes back.
  int64_t other = add_transcript("b.md");
  ASSERT_TRUE(db->insert_actions(other, {action("x")}));
  ASSERT_TRUE(db->insert_run(other, "clean", std::nullopt, std::nullopt, std::nullopt));

  EXPECT_EQ(add_transcript("a.md", "second"), id);
  auto row = db->get_transcript_by_filename("a.md");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->raw_md, "second");
  EXPECT_EQ((*row)->created_at, "2020-01-01 00:00:00");
  EXPECT_NE((*row)->updated_at, "2020-01-01 00:00:00");
  EXPECT_EQ((*row)->cleaned_md, "clean");
  EXPECT_EQ((*row)->metadata_json, R"({"prompt":"x"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts"), "2");
}

TEST_F(DbTest, LookupsOfMissingRowsAreNotErrors) {
  auto by_name = db->get_transcript_by_filename("none.md");
  ASSERT_TRUE(by_name);
  EXPECT_FALSE(*by_name);
  EXPECT_FALSE(*db->get_transcript_by_id(42));
  EXPECT_FALSE(*db->get_action(42));
  EXPECT_TRUE(db->list_actions(42)->empty());
  // Writes that match no row succeed as well, and the final count shows that set_cleaned does not
  // create the transcript it was asked to change.
  EXPECT_TRUE(db->set_cleaned("none.md", "c", "{}"));
  EXPECT_TRUE(db->update_action_status(42, "done"));
  EXPECT_TRUE(db->delete_action(42));
  EXPECT_EQ(scalar("SELECT count(*) FROM transcripts"), "0");
}

TEST_F(DbTest, TranscriptsListMostRecentlyUpdatedFirst) {
  add_transcript("old.md");
  add_transcript("mid.md");
  add_transcript("new.md");
  // Rows added in quick succession can carry equal stamps, so the order is set by hand.
  exec("UPDATE transcripts SET updated_at = CASE filename WHEN 'old.md' THEN '2024-01-01 00:00:00' "
       "WHEN 'mid.md' THEN '2024-06-01 00:00:00' ELSE '2024-12-01 00:00:00' END");
  EXPECT_THAT(filenames(*db->list_transcripts()), ElementsAre("new.md", "mid.md", "old.md"));

  // Cleaning stamps the row with the current time, which is later than the 2024 dates, so old.md
  // moves to the front and the other two keep their order.
  ASSERT_TRUE(db->set_cleaned("old.md", "clean", "{}"));
  EXPECT_THAT(filenames(*db->list_transcripts()), ElementsAre("old.md", "new.md", "mid.md"));
}

TEST_F(DbTest, AStoredValueOfTheWrongTypeFailsTheWholeList) {
  int64_t id = add_transcript("a.md");
  ASSERT_TRUE(db->insert_actions(id, {action("one"), action("two")}));
  // SQLite stores text that is no number as it stands, even in an integer column. The row titled
  // "one" is still readable, yet the list returns an error instead of a partial result.
  exec("UPDATE actions SET anchor_start = 'abc' WHERE title = 'two'");
  auto rows = db->list_actions(id);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "Invalid column type Text at index: 5, name: anchor_start");
}

TEST_F(DbTest, ActionBatchesAreAllOrNothing) {
  int64_t id = add_transcript("a.md");
  EXPECT_TRUE(db->insert_actions(id, {}));
  EXPECT_EQ(scalar("SELECT count(*) FROM actions"), "0");

  // Triggers belong to the schema in the file, so one created on this connection also fires for
  // inserts made through db. It stops the third of five rows, when two are already written and
  // must be rolled back.
  exec("CREATE TRIGGER refuse_three BEFORE INSERT ON actions WHEN NEW.title = 'three' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = db->insert_actions(id, {action("one"), action("two"), action("three"), action("four"), action("five")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_EQ(scalar("SELECT count(*) FROM actions"), "0");

  // The connection is usable again afterwards: no transaction was left open.
  ASSERT_TRUE(db->insert_actions(id, {action("one"), action("two")}));
  EXPECT_EQ(scalar("SELECT count(*) FROM actions"), "2");
}

TEST_F(DbTest, ActionsRoundTripAndStartOpen) {
  int64_t id = add_transcript("a.md");
  // The values are positional: kind, title, body, anchor start, anchor end, anchor hash and
  // data_json.
  db::NewAction full{"email", "Send notes", "the body", 3, 9, "abc", R"({"to":"x"})"};
  ASSERT_TRUE(db->insert_actions(id, {full, action("bare")}));
  // Both rows come from one batch and may share a stamp. Backdating this one settles which is
  // newest.
  exec("UPDATE actions SET created_at = '2024-01-01 00:00:00' WHERE title = 'Send notes'");

  auto actions = *db->list_actions(id);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].title, "bare");  // newest first
  EXPECT_EQ(actions[0].status, "open");
  EXPECT_EQ(actions[0].created_at, actions[0].updated_at);
  EXPECT_FALSE(actions[0].body || actions[0].anchor_start || actions[0].anchor_end || actions[0].anchor_hash ||
               actions[0].data_json);
  const auto& a = actions[1];
  EXPECT_EQ(a.transcript_id, id);
  EXPECT_EQ(a.kind, "email");
  EXPECT_EQ(a.body, "the body");
  EXPECT_EQ(a.anchor_start, 3);
  EXPECT_EQ(a.anchor_end, 9);
  EXPECT_EQ(a.anchor_hash, "abc");
  EXPECT_EQ(a.data_json, R"({"to":"x"})");

  ASSERT_TRUE(db->update_action_status(a.id, "archived"));
  EXPECT_EQ((*db->get_action(a.id))->status, "archived");
  ASSERT_TRUE(db->delete_action(a.id));
  // Deleting the same action a second time matches nothing and still succeeds.
  ASSERT_TRUE(db->delete_action(a.id));
  EXPECT_FALSE(*db->get_action(a.id));
}

TEST_F(DbTest, RunsAreStoredWithTheirOptionalFields) {
  int64_t id = add_transcript("a.md");
  auto first = db->insert_run(id, "clean", "remove_disfluencies", "1.0", R"({"ms":3})");
  auto second = db->insert_run(id, "clean", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_GT(*second, *first);
  // In SQL, joining with a null gives null, so this one comparison also proves that none of the
  // three columns is null.
  EXPECT_EQ(scalar("SELECT prompt_id || '|' || prompt_version || '|' || stats_json FROM runs WHERE id = " +
                   std::to_string(*first)),
            R"(remove_disfluencies|1.0|{"ms":3})");
  EXPECT_EQ(scalar("SELECT prompt_id FROM runs WHERE id = " + std::to_string(*second)), "NULL");
}

TEST_F(DbTest, WaitsOutABriefLockOfAnotherConnection) {
  ASSERT_EQ(exec("BEGIN EXCLUSIVE"), "");
  // The launch policy matters: a deferred task would not commit until release.get(), after the
  // upsert had already given up on the lock. Until that call returns, only this task uses the
  // second connection, so the threads do not share it.
  auto release = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec("COMMIT");
  });
  // Starts while the other connection holds the exclusive lock, so it succeeds only if db retries
  // for longer than the 300 ms instead of failing at once.
  auto id = db->upsert_transcript_raw("a.md", "text");
  release.get();
  EXPECT_TRUE(id) << id.error();
}

}  // namespace
