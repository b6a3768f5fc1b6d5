// The transcript store's commands through the real command table, with the services
// registered the way start-up registers them, under a temporary HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include "../../support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "db/commands.hpp"
#include "db/db.hpp"
#include "host/fake/fake_app.hpp"
#include "host/gio/gio_opener.hpp"
#include "host/opener.hpp"
#include "ipc/command_table.hpp"
#include "storage/commands.hpp"
#include "storage/storage.hpp"

namespace fs = std::filesystem;
using ipc::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing::UnorderedElementsAre;

namespace {

// Records what the commands open, in place of a desktop. The mutex guards both fields, as a
// command's task may run on another thread than the test that sets the failure or reads the paths.
class RecordingOpener : public host::Opener {
 public:
  std::expected<void, std::string> open_path(const fs::path& path) override {
    std::lock_guard lock(mutex_);
    // Stored before the failure check, so attempts that fail are recorded as well.
    opened_.push_back(path);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  // Stays in force for each later open; there is no way back to success within a test.
  void fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<fs::path> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::vector<fs::path> opened_;
  std::optional<std::string> failure_;
};

// Points HOME and the XDG folders into the temporary folder for the fixture's lifetime.
class ScopedHome {
 public:
  // Each old value is saved before the first variable is changed. XDG_DOCUMENTS_DIR is removed and
  // not redirected, which leaves the documents folder to be derived from HOME, as `documents()`
  // expects.
  explicit ScopedHome(const fs::path& home) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR"}) {
      const char* value = std::getenv(name);
      // The value is copied into a string because the pointer from getenv may not survive the
      // setenv calls below. An empty optional marks a variable that was not set, as distinct from
      // one set to empty text.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("XDG_DOCUMENTS_DIR");
  }
  ~ScopedHome() {
    // A variable that was unset before is removed again, not left behind as an empty string.
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

 private:
  // The names point to string literals, so they stay valid after the constructor's loop has ended.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Builds the storage and database services on a fresh temporary home for each test, so row ids and
// files never carry over. Both command sets go into one table, and tests reach them by name
// through `invoke` or `call`.
class StoreCommandsTest : public ::testing::Test {
 protected:
  StoreCommandsTest() : home_env(home.path()), table(runtime) {
    // As start-up does: storage first, then the database in the created app data folder.
    auto storage = storage::StorageManager::create(app.paths());
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(storage) << storage.error();
    app.services().manage(*storage);
    auto data_dir = app.paths().app_data_dir();
    // The database file is placed inside this folder, so the folder is made before the database is
    // created.
    fs::create_directories(*data_dir);
    auto database = db::Db::create((*data_dir / "scrivlet.db").native());
    EXPECT_TRUE(database) << database.error();
    app.services().manage(*database);
    // Registered under the interface type, while the fixture keeps the recorder itself to inspect
    // it.
    app.services().manage<host::Opener>(opener);
    db::register_db_commands(table);
    storage::register_storage_commands(table);
  }

  // Turns the callback style of the table into a plain call: the reply callback fills a promise
  // and the test blocks on its future. A command that never replied would hang here, and a second
  // reply would make `set_value` throw.
  ipc::Reply invoke(const std::string& name, Json args = Json::object()) {
    std::promise<ipc::Reply> answer;
    ipc::Invocation inv{name, std::move(args), false, "main", [&](ipc::Reply r) { answer.set_value(std::move(r)); }};
    ipc::dispatch_or_reject(table, std::move(inv), app);
    auto reply = answer.get_future().get();
    // The callback refers to the local `answer`, so the task must be done with it before this
    // function returns. Waiting also keeps leftovers of one command from overlapping the next.
    runtime.wait_idle();
    return reply;
  }
  // The reply's JSON text, or "error: " and the message.
  std::string call(const std::string& name, const std::string& args = "{}") {
    // Arguments are given as JSON text. A command without a result reads as `null`, and a string
    // result keeps its quotes, which is why expected paths are wrapped in `Json(...).dump()`.
    auto reply = invoke(name, Json::parse(args));
    return reply ? reply->dump() : "error: " + reply.error();
  }

  fs::path documents() const { return home.path() / "Documents" / "Scrivlet"; }

  // Members are destroyed in reverse, so the table, runtime and app are gone before the
  // environment is restored, and the folder is removed last. Moving `home_env` below `app` would
  // build the app with the user's real HOME.
  TempDir home;
  ScopedHome home_env;
  host::fake::FakeApp app;
  ipc::TaskRuntime runtime;
  ipc::CommandTable table;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

TEST_F(StoreCommandsTest, EveryCommandIsATask) {
  for (const char* name :
       {"upsert_transcript_raw", "get_transcript", "list_all_transcripts", "insert_actions_manual", "list_actions",
        "update_action_status", "delete_action", "generate_email_draft", "get_database_directory",
        "open_database_directory", "save_transcript", "save_cleaned_transcript", "get_transcript_content",
        "list_transcripts", "list_transcripts_with_metadata", "list_audio_files", "get_scrivlet_directory",
        "get_audio_directory", "get_transcripts_directory", "open_scrivlet_directory", "open_audio_directory",
        "open_transcripts_directory"})
    EXPECT_EQ(table.kind_of(name), ipc::CommandTable::Kind::task) << name;
  // Both register functions fill the same table; a new command that is missing from the list above
  // makes this count fail.
  EXPECT_EQ(table.size(), 22u);
}

TEST_F(StoreCommandsTest, TranscriptRowsAnswerInTheirJsonForm) {
  EXPECT_EQ(call("list_all_transcripts"), "[]");
  // The answer is the row's id. Saving the same file name again must give the same id, which shows
  // that the row was updated and not added a second time.
  std::string first = call("upsert_transcript_raw", R"({"filename":"a.md","rawMd":"one"})");
  EXPECT_EQ(call("upsert_transcript_raw", R"({"filename":"a.md","rawMd":"two"})"), first);
  EXPECT_NE(call("upsert_transcript_raw", R"({"filename":"","rawMd":""})"), first) << "an empty name is a key too";

  auto row = invoke("get_transcript", {{"filename", "a.md"}});
  ASSERT_TRUE(row) << row.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : row->items()) keys.push_back(key);
  // ElementsAre checks the order as well as the names, so the keys must come in exactly this
  // sequence.
  EXPECT_THAT(keys, testing::ElementsAre("id", "filename", "created_at", "updated_at", "raw_md", "cleaned_md",
                                         "metadata_json"));
  EXPECT_EQ((*row)["id"], Json::parse(first));
  EXPECT_EQ((*row)["raw_md"], "two");
  // The columns without a value are present as null, not left out.
  EXPECT_EQ((*row)["cleaned_md"], nullptr);
  EXPECT_EQ((*row)["metadata_json"], nullptr);
  // Three saves made two rows: `a.md`, written twice, and the one with the empty name.
  EXPECT_EQ(invoke("list_all_transcripts")->size(), 2u);

  EXPECT_EQ(call("get_transcript", R"({"filename":"b.md"})"), "error: Transcript not found: b.md");
}

TEST_F(StoreCommandsTest, ActionItemsGoInAndComeBackInTheirItemForm) {
  call("upsert_transcript_raw", R"({"filename":"m.md","rawMd":"x"})");
  EXPECT_EQ(call("insert_actions_manual", R"({"filename":"m.md","items":[]})"), "null");
  // The transcript is looked up even when there is nothing to insert, so an unknown file name is
  // an error with an empty list too.
  EXPECT_EQ(call("insert_actions_manual", R"({"filename":"none.md","items":[]})"),
            "error: Transcript not found: none.md");
  // The first item is valid and the second is not, since 1.5 is no integer. The whole call is
  // refused, and the empty list that follows shows that the valid item was not stored either.
  EXPECT_EQ(call("insert_actions_manual",
                 R"({"filename":"m.md","items":[{"kind":"task","title":"ok"},{"kind":"task","title":"t","anchor_start":1.5}]})"),
            "error: invalid args `items` for command `insert_actions_manual`: invalid type: floating point `1.5`, "
            "expected i64");
  EXPECT_EQ(call("list_actions", R"({"filename":"m.md"})"), "[]") << "a refused item stores nothing";

  // An item may be an object or an array of its seven fields in order. The first has no metadata,
  // so its title, body and kind become task, context and type. The second carries metadata JSON in
  // its last place, and that wins: "Plan Q3" replaces the title "Plan", and "Misc" replaces the
  // kind "task".
  ASSERT_EQ(call("insert_actions_manual", R"({"filename":"m.md","items":[
      {"kind":"email","title":"Mail Bo","body":"about budget"},
      ["task","Plan",null,null,null,null,"{\"task\":\"Plan Q3\",\"assignee\":\"Ana\",\"type\":\"Misc\"}"]]})"),
            "null");
  auto listed = invoke("list_actions", {{"filename", "m.md"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(*listed, UnorderedElementsAre(
                           Json::parse(R"({"task":"Mail Bo","assignee":null,"deadline":null,"context":"about budget","type":"email"})"),
                           Json::parse(R"({"task":"Plan Q3","assignee":"Ana","deadline":null,"context":null,"type":"Misc"})")));
  // The text starts with `[{`, so offset 2 means that `task` is the first key of the first item.
  EXPECT_EQ(listed->dump().find("\"task\""), 2u) << "keys in their fixed order";
  EXPECT_EQ(call("list_actions", R"({"filename":"none.md"})"), "error: Transcript not found: none.md");
}

TEST_F(StoreCommandsTest, ActionStatusAndDeletion) {
  // The test goes to the same database service that the commands use, because the listed form
  // shows neither the id nor the status.
  auto db = app.services().get<db::Db>();
  int64_t transcript = *db->upsert_transcript_raw("m.md", "x");
  ASSERT_TRUE(db->insert_actions(transcript, {{"task", "Do", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt}}));
  int64_t id = (*db->list_actions(transcript))[0].id;
  std::string before = call("list_actions", R"({"filename":"m.md"})");

  // The doubled braces are fmt's escape for literal ones: with id 1 the text becomes
  // `{"actionId":1,"status":"done"}`.
  EXPECT_EQ(call("update_action_status", fmt::format(R"({{"actionId":{},"status":"done"}})", id)), "null");
  EXPECT_EQ((*db->get_action(id))->status, "done");
  EXPECT_EQ(call("list_actions", R"({"filename":"m.md"})"), before) << "the item form has no status";
  // A negative number is a valid i64 that simply matches no row, and updating no row is not an
  // error.
  EXPECT_EQ(call("update_action_status", R"({"actionId":-3,"status":"done"})"), "null");
  EXPECT_EQ(call("delete_action", R"({"actionId":2.5})"),
            "error: invalid args `actionId` for command `delete_action`: invalid type: floating point `2.5`, "
            "expected i64");
  EXPECT_EQ(call("delete_action", fmt::format(R"({{"actionId":{}}})", id)), "null");
  // Deleting the same id again succeeds as well, so a repeated request does no harm.
  EXPECT_EQ(call("delete_action", fmt::format(R"({{"actionId":{}}})", id)), "null");
  // The lookup itself succeeds, so the outer result can be dereferenced; the optional inside it is
  // empty.
  EXPECT_FALSE(*db->get_action(id));
}

TEST_F(StoreCommandsTest, EmailDraftAnswersAllFourKeys) {
  call("upsert_transcript_raw", R"({"filename":"m.md","rawMd":"x"})");
  call("insert_actions_manual", R"({"filename":"m.md","items":[{"kind":"email","title":"Send","body":"B"}]})");
  // The database is new for each test, so the only action in it has id 1.
  auto draft = invoke("generate_email_draft", Json::parse(R"({"actionId":1})"));
  ASSERT_TRUE(draft) << draft.error();
  // Comparing the text pins the order of the four keys and shows that `to` and `cc` are sent as
  // null.
  EXPECT_EQ(draft->dump(),
            Json({{"subject", "Action Item: Send"},
                  {"body",
                   "Hi,\n\nFollowing up on our recent discussion, I wanted to bring your attention to this action "
                   "item:\n\nSend\n\nContext from the meeting:\n---\nB\n---\n\nPlease let me know if you have any "
                   "questions or need additional information.\n\nBest regards"},
                  {"to", nullptr},
                  {"cc", nullptr}})
                .dump());
  EXPECT_EQ(call("generate_email_draft", R"({"actionId":99})"), "error: Action not found");
}

TEST_F(StoreCommandsTest, TranscriptFilesSaveListAndLoad) {
  const std::string data = R"({"data":{"id":"1","title":"Sync: notes","date":"May 2","audio_filename":"a.wav",
                                       "transcript":"Hi.","action_items":[{"text":"Call"}]}})";
  std::string path = call("save_transcript", data);
  // The colon of the title becomes a dash in the file name: "Sync: notes" is stored as "Sync-
  // notes.md".
  EXPECT_EQ(path, Json((documents() / "transcripts" / "Sync- notes.md").native()).dump());
  // A second save of the same title goes to the same path instead of a numbered copy; the listing
  // below still has one file.
  EXPECT_EQ(call("save_transcript", data), path);
  EXPECT_EQ(call("save_transcript", R"({"data":{"title":"T","date":"D","audio_filename":"a","transcript":"x","action_items":[]}})"),
            "error: invalid args `data` for command `save_transcript`: missing field `id`");

  EXPECT_EQ(call("list_transcripts"), R"(["Sync- notes.md"])");
  auto content = invoke("get_transcript_content", {{"filename", "Sync- notes.md"}});
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, read_file(documents() / "transcripts" / "Sync- notes.md"));
  EXPECT_EQ(call("get_transcript_content", R"({"filename":"Nope.md"})"), "error: Transcript file not found: Nope.md");
  // A name that leads out of the folder is refused for its form, with another message than a file
  // that is merely absent.
  EXPECT_EQ(call("get_transcript_content", R"({"filename":"../x.md"})"),
            "error: Invalid transcript file name: ../x.md");

  auto page = invoke("list_transcripts_with_metadata", Json::parse(R"({"offset":0,"limit":10})"));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 1u);
  const Json& meta = (*page)[0];
  // The id is the file name without its extension, not the "1" that was saved. The title still has
  // its colon, so it cannot come from the file name. The time cannot be predicted, so it is taken
  // from the reply itself and only its type is checked afterwards.
  EXPECT_EQ(meta.dump(), Json({{"id", "Sync- notes"},
                               {"title", "Sync: notes"},
                               {"date", "May 2"},
                               {"filename", "Sync- notes.md"},
                               {"modified_time", meta["modified_time"]}})
                             .dump());
  EXPECT_TRUE(meta["modified_time"].is_number_unsigned());
  // An offset past the end gives an empty page, while a negative one is refused when the arguments
  // are read.
  EXPECT_EQ(call("list_transcripts_with_metadata", R"({"offset":5,"limit":10})"), "[]");
  EXPECT_EQ(call("list_transcripts_with_metadata", R"({"offset":-1,"limit":10})"),
            "error: invalid args `offset` for command `list_transcripts_with_metadata`: invalid value: integer `-1`, "
            "expected u64");
}

TEST_F(StoreCommandsTest, CleanedSavesThroughTheCommand) {
  write_file(documents() / "transcripts" / "n.md", "raw");
  EXPECT_EQ(call("save_cleaned_transcript", R"({"filename":"n.md","cleanedContent":"clean"})"), "null");
  // The first text is not lost: it moves to a file with `_raw` added to its stem before the
  // cleaned text is saved.
  EXPECT_EQ(read_file(documents() / "transcripts" / "n_raw.md"), "raw");
  // Without an original there is nothing to rename, and the command stops with that error.
  EXPECT_EQ(call("save_cleaned_transcript", R"({"filename":"x.md","cleanedContent":"clean"})"),
            "error: Failed to rename original to raw");
  EXPECT_EQ(call("save_cleaned_transcript", R"({"filename":"n.md"})"),
            "error: invalid args `cleanedContent` for command `save_cleaned_transcript`: command "
            "save_cleaned_transcript missing required key cleanedContent");
}

TEST_F(StoreCommandsTest, AudioListingNamesRegularFilesOnly) {
  // Neither an empty file nor a name with a leading dot is skipped; only the subfolder is left
  // out.
  write_file(documents() / "audio" / "a.wav", "");
  write_file(documents() / "audio" / ".hidden", "");
  fs::create_directory(documents() / "audio" / "sub");
  auto listed = invoke("list_audio_files");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(*listed, UnorderedElementsAre("a.wav", ".hidden"));
  // A missing audio folder answers an empty list, not an error.
  fs::remove_all(documents() / "audio");
  EXPECT_EQ(call("list_audio_files"), "[]");
}

TEST_F(StoreCommandsTest, FolderCommandsAnswerPathsAndOpenThroughTheOpener) {
  // Taken away first so that the check below can tell whether merely asking for a path brings the
  // folder back.
  fs::remove_all(documents() / "audio");
  EXPECT_EQ(call("get_scrivlet_directory"), Json(documents().native()).dump());
  EXPECT_EQ(call("get_audio_directory"), Json((documents() / "audio").native()).dump());
  EXPECT_EQ(call("get_transcripts_directory"), Json((documents() / "transcripts").native()).dump());
  EXPECT_FALSE(fs::exists(documents() / "audio")) << "get commands create nothing";

  EXPECT_EQ(call("open_scrivlet_directory"), "null");
  EXPECT_EQ(call("open_transcripts_directory"), "null");
  // Exactly the two opens, in the order of the calls: the three get commands did not reach the
  // opener.
  EXPECT_THAT(opener->opened(), testing::ElementsAre(documents(), documents() / "transcripts"));

  opener->fail_with("no handler");
  // Each command puts its own folder's name before the opener's message, so the three texts are
  // checked separately.
  EXPECT_EQ(call("open_scrivlet_directory"), "error: Failed to open Scrivlet directory: no handler");
  EXPECT_EQ(call("open_audio_directory"), "error: Failed to open audio directory: no handler");
  EXPECT_EQ(call("open_transcripts_directory"), "error: Failed to open transcripts directory: no handler");
}

TEST_F(StoreCommandsTest, DatabaseFolderIsCreatedOnlyWhenOpened) {
  ::setenv("XDG_DATA_HOME", (home.path() / "elsewhere").c_str(), 1);
  // The variable was changed after the services were built, and the answer follows it: the path is
  // worked out at the time of the call, not remembered from start-up. ScopedHome saved this
  // variable, so the change ends with the test.
  const fs::path moved = home.path() / "elsewhere" / "com.scrivlet.app";
  EXPECT_EQ(call("get_database_directory"), Json(moved.native()).dump());
  EXPECT_FALSE(fs::exists(moved));

  testing_support::LogCapture log;
  EXPECT_EQ(call("open_database_directory"), "null");
  // Unlike the get command, opening creates the folder, parents included, before it is handed to
  // the opener.
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_THAT(opener->opened(), testing::ElementsAre(moved));
  EXPECT_TRUE(log.contains("Opening database directory: \"" + moved.native() + "\""));
  EXPECT_TRUE(log.contains("Successfully opened with the default application"));

  opener->fail_with("no handler");
  // The caller and the log get different wordings of the same failure, so both are checked.
  EXPECT_EQ(call("open_database_directory"), "error: Failed to open directory: no handler");
  EXPECT_TRUE(log.contains("Failed to open with the default application: no handler"));
}

TEST(GioOpener, RefusesPathsItCannotNameAsAFileUri) {
  host::gio::GioOpener opener;
  // The explicit length of 8 keeps the NUL and the `b` after it; built from the bare literal, the
  // path would end at `/tmp/a` and be an ordinary one.
  auto nul = opener.open_path(fs::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "path contains a NUL character");
  auto relative = opener.open_path("relative/folder");
  ASSERT_FALSE(relative);
  // Only the presence of a message is checked here, so its wording is free to change.
  EXPECT_FALSE(relative.error().empty());
}

}  // namespace
