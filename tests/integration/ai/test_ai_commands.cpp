// The language-model commands through the real command table, with the services registered
// the way start-up registers them and a scripted llama-server on a loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/support/invoke.hpp"
#include "tests/support/temp_dir.hpp"
#include "ai/commands.hpp"
#include "ai/llama.hpp"
#include "db/db.hpp"
#include "fake_llama_server.hpp"
#include "host/fake/fake_app.hpp"
#include "logged.hpp"
#include "settings/app_settings.hpp"

using ipc::Json;
using scrivlet_test::FakeLlamaServer;
using scrivlet_test::logged;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// Calls the seven language-model commands by name and checks four things: the reply, the HTTP
// requests that reach a scripted server, the rows left in the database and the log lines. The
// fixture registers settings, database and processor as services and points the processor at the
// fake server. Settings and transcripts share one database file, so tests can also inspect or
// damage it over a separate connection. Order matters within a test: remove_disfluencies contacts
// the server only once a model is active, and extract_actions needs a cleaned text stored first.
constexpr const char* kQwenModel = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf";
constexpr const char* kLlamaTarget = "app_lib::ai::llama";

// Runs one statement on its own connection to the database file.
void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  // ASSERT_EQ returns from this helper only, which is why it must be void; the calling test
  // carries on after a failure here.
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  // The message is allocated by sqlite3_exec and must be freed by SQLite; after a success it is
  // still null, which sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(handle);
}

// The rows of a query, each as its columns joined by "|".
std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  std::vector<std::string> rows;
  sqlite3_exec(
      handle, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        std::string row;
        // SQL NULL arrives as a null pointer and is spelled out, so the row (1, NULL, x) becomes
        // "1|NULL|x".
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        // A lambda that captures nothing converts to the C callback type, so the vector has to
        // come in through the void pointer.
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        // Any other value would make sqlite3_exec stop before the next row.
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(handle);
  return rows;
}

// GoogleTest builds a new fixture for each test, so rows, the active model, server scripts and a
// poisoned lock do not carry over from one test to the next.
class AiCommandsTest : public ::testing::Test {
 protected:
  AiCommandsTest() : table(runtime) {
    auto settings = settings::AppSettings::create(db_path);
    // A constructor cannot use the ASSERT macros, because they return a value, hence EXPECT.
    EXPECT_TRUE(settings) << settings.error();
    app.services().manage(std::make_shared<common::Guarded<settings::AppSettings>>(std::move(*settings)));
    auto database = db::Db::create(db_path.native());
    EXPECT_TRUE(database) << database.error();
    db = *database;
    app.services().manage(db);
    // The fixture keeps its own pointer to the processor the commands use, so a test can move its
    // address, shorten its time limits or poison its lock.
    llama = std::make_shared<common::Guarded<ai::LlamaProcessor>>(ai::LlamaProcessor::create(server.base_url()));
    app.services().manage(llama);
    ai::register_ai_commands(table);
  }

  ipc::Reply invoke(const std::string& name, Json args) {
    return testing_support::invoke(table, app, runtime, name, std::move(args));
  }
  // The reply's JSON text, or "error: " and the message.
  std::string call(const std::string& name, const Json& args) {
    // dump() keeps the quotes of a string reply, so success reads "um hello" with quotes and a
    // command without a result reads null. A text that itself began with "error: " would still
    // differ from a failure by its opening quote.
    auto reply = invoke(name, args);
    return reply ? reply->dump() : "error: " + reply.error();
  }

  void activate(const char* model) {
    auto settings = app.services().get<common::Guarded<settings::AppSettings>>();
    // The guard is a temporary that dies at the end of this statement, so the settings are
    // unlocked again before a command is invoked.
    auto status = (*settings->lock())->set_active_llm_model(model);
    ASSERT_TRUE(status) << status.error();
  }
  void point_at_nothing() { (*llama->lock())->base_url = FakeLlamaServer::unused_url(); }
  int64_t add_transcript(const std::string& filename, const std::string& raw) {
    auto id = db->upsert_transcript_raw(filename, raw);
    EXPECT_TRUE(id) << id.error();
    // After a failed insert the test goes on with id 0, the failure being recorded already.
    return id.value_or(0);
  }
  // Counts health checks as well as completions, so an unchanged number shows that a command
  // stopped before it contacted the server at all.
  size_t requests() const { return server.requests().size(); }

  // Members are built in this order, before the constructor body runs: dir must precede db_path,
  // and runtime must precede table, which takes it.
  testing_support::TempDir dir;
  std::filesystem::path db_path = dir / "scrivlet.db";
  FakeLlamaServer server;
  host::fake::FakeApp app;
  ipc::TaskRuntime runtime;
  ipc::CommandTable table;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<common::Guarded<ai::LlamaProcessor>> llama;
};

}  // namespace

TEST_F(AiCommandsTest, EveryCommandIsATaskAndChecksItsArguments) {
  for (const char* name : {"process_text_with_llm", "remove_disfluencies", "extract_action_items", "expand_action_item",
                           "is_llama_server_ready", "clean_transcript", "extract_actions"})
    EXPECT_EQ(table.kind_of(name), ipc::CommandTable::Kind::task) << name;
  // With the seven names above all found, a size of 7 rules out an extra command. A new command
  // has to be added to the list and to this number.
  EXPECT_EQ(table.size(), 7u);

  // Each case breaks one argument and leaves the others acceptable, so the message can name only
  // that one. For clean_transcript, options that are null and options that are absent give
  // different errors, while an empty object is accepted in the tests further down.
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"expand_action_item", {{"actionItem", {{"text", "x"}}}, {"expansionType", "email"}},
       "invalid args `transcript` for command `expand_action_item`: command expand_action_item missing required key "
       "transcript"},
      {"process_text_with_llm", {{"text", "x"}, {"promptId", "remove_disfluencies"}, {"options", {{"max_tokens", 5}}}},
       "invalid args `options` for command `process_text_with_llm`: missing field `temperature`"},
      {"clean_transcript", {{"filename", "a.md"}, {"promptId", "clean_transcript"}, {"options", nullptr}},
       "invalid args `options` for command `clean_transcript`: invalid type: null, expected struct CleanOptions"},
      {"clean_transcript", {{"filename", "a.md"}, {"promptId", "clean_transcript"}},
       "invalid args `options` for command `clean_transcript`: command clean_transcript missing required key options"},
      {"clean_transcript", {{"filename", "a.md"}, {"promptId", "p"}, {"options", {{"max_tokens", -1}}}},
       "invalid args `options` for command `clean_transcript`: invalid value: integer `-1`, expected u64"},
      {"extract_actions", {{"promptId", "p"}},
       "invalid args `filename` for command `extract_actions`: command extract_actions missing required key filename"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), "error: " + c.error);
  // Bad arguments are refused before any contact with the server, health check included.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(AiCommandsTest, ServerReadinessIsABoolean) {
  EXPECT_EQ(call("is_llama_server_ready", Json::object()), "true");
  // A server that answers but is still loading gives a plain false, not an error, and so does the
  // refused connection tested next.
  server.set_health({503, R"({"error":"Loading model"})"});
  EXPECT_EQ(call("is_llama_server_ready", Json::object()), "false");
  point_at_nothing();
  EXPECT_EQ(call("is_llama_server_ready", Json::object()), "false");
}

TEST_F(AiCommandsTest, RemoveDisfluenciesUsesTheActiveModelsVariant) {
  activate(kQwenModel);
  // Must be queued before the call, which waits for its completion.
  server.queue_completion(FakeLlamaServer::content("I want three points"));
  testing_support::LogCapture logs;
  EXPECT_EQ(call("remove_disfluencies", {{"transcript", "I want um five points no sorry three points"}}),
            R"("I want three points")");
  EXPECT_EQ(server.count("GET", "/health"), 2u);  // the command's check and the run's own
  EXPECT_EQ(server.count("POST", "/completions"), 1u);
  auto body = Json::parse(server.completion_bodies().at(0));
  // This model's prompt frames the transcript between "Text:" and "Clean:"; process_text_with_llm
  // sends the same prompt id without that frame, as its own test shows.
  EXPECT_THAT(body["prompt"].get<std::string>(), HasSubstr("\nText: I want um five points no sorry three points\nClean:"));
  EXPECT_EQ(body["seed"], 42);
  EXPECT_TRUE(logged(logs, kLlamaTarget, spdlog::level::info, "Removing disfluencies from 43 char transcript"));
  EXPECT_TRUE(logged(logs, kLlamaTarget, spdlog::level::info, std::string("Using LLM model: ") + kQwenModel));
  EXPECT_TRUE(logged(logs, kLlamaTarget, spdlog::level::info, "Disfluencies removed: 43 -> 19 chars"));
}

// Runs through the causes one after another on a single fixture. State carries over from block to
// block: the active model, the time limits and the failing health check all stay set, so the order
// of the blocks matters.
TEST_F(AiCommandsTest, RemoveDisfluenciesAnswersItsInputOnEveryFailure) {
  const Json args = {{"transcript", "um hello"}};
  {
    testing_support::LogCapture logs;
    EXPECT_EQ(call("remove_disfluencies", args), R"("um hello")");  // model "none"
    EXPECT_TRUE(logged(logs, kLlamaTarget, spdlog::level::info, "LLM disabled, skipping disfluency removal"));
    EXPECT_EQ(requests(), 0u);
  }
  // From here on the commands get past the "disabled" check and reach the later failures.
  activate(kQwenModel);
  {
    server.queue_completion({500, "prompt um hello is bad", "text/plain"});  // echoes the dictation
    testing_support::LogCapture logs;
    EXPECT_EQ(call("remove_disfluencies", args), R"("um hello")");
    // The server's reply, "prompt um hello is bad", is 22 bytes long and repeats the user's words.
    // Only its status and size may be logged, and the loop below checks that over every captured
    // line.
    EXPECT_TRUE(logged(logs, kLlamaTarget, spdlog::level::err,
                       "Disfluency removal failed: llama-server API error (500 Internal Server Error): 22-byte reply "
                       "body, returning original"));
    for (const auto& line : logs.lines()) EXPECT_THAT(line.text, Not(HasSubstr("um hello")));
  }
  {
    // The limits set next must be in place before the call. With nothing added per token, the wait
    // stays at the 200 ms base and the test ends quickly; otherwise it would sit out the normal
    // limit.
    server.queue_completion({.stall = true});  // a server that never answers: the dictation is kept
    (*llama->lock())->completion_time_base = std::chrono::milliseconds(200);
    (*llama->lock())->completion_time_per_token = std::chrono::milliseconds(0);
    EXPECT_EQ(call("remove_disfluencies", args), R"("um hello")");
  }
  {
    server.queue_completion(FakeLlamaServer::content(" \n "));  // nothing but white space: keep the dictation
    EXPECT_EQ(call("remove_disfluencies", args), R"("um hello")");
  }
  {
    server.set_health({503, "loading"});
    // Earlier blocks have already posted completions, so the count is compared with its value here
    // and not with zero. Only POSTs are counted, because the health check is itself a request.
    const size_t before = server.count("POST", "/completions");
    testing_support::LogCapture logs;
    EXPECT_EQ(call("remove_disfluencies", args), R"("um hello")");
    EXPECT_TRUE(logged(logs, kLlamaTarget, spdlog::level::warn, "llama-server not ready, skipping disfluency removal"));
    EXPECT_EQ(server.count("POST", "/completions"), before);
  }
  {
    // Here all requests are compared: without a readable setting the command does not even ask for
    // the server's health.
    const size_t before = requests();
    // Stays last, since no later block could read or set the active model once the table is gone.
    exec_sql(db_path, "DROP TABLE app_settings");  // the setting cannot be read
    EXPECT_EQ(call("remove_disfluencies", args), R"("um hello")");
    EXPECT_EQ(requests(), before);
  }
}

TEST_F(AiCommandsTest, ProcessTextWithLlmIgnoresTheActiveModel) {
  activate(kQwenModel);
  // A model is active and the options ask for one token and seed 5; the request checked below
  // shows which of these have an effect.
  auto reply = invoke("process_text_with_llm", {{"text", "hello world"},
                                                {"promptId", "remove_disfluencies"},
                                                {"options", {{"temperature", 0.9}, {"max_tokens", 1}, {"seed", 5}}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["processed_text"], "hello world");
  EXPECT_EQ((*reply)["prompt_version"], "1.0");
  EXPECT_EQ((*reply)["changes"], Json::array());
  auto body = Json::parse(server.completion_bodies().at(0));
  EXPECT_EQ(body["prompt"], "<|im_start|>user\nhello world\n<|im_end|>\n<|im_start|>assistant\n");  // generic record
  // The max_tokens of 1 is not used, while the seed from the options is passed on.
  EXPECT_EQ(body["n_predict"], 500);
  EXPECT_EQ(body["seed"], 5);

  // An unknown prompt is refused before the health check, so the total must not move.
  const size_t before = requests();
  EXPECT_EQ(call("process_text_with_llm", {{"text", "x"},
                                           {"promptId", "summarize"},
                                           {"options", {{"temperature", 0.1}, {"max_tokens", 1}}}}),
            "error: Prompt 'summarize' not found");
  EXPECT_EQ(requests(), before);
}

TEST_F(AiCommandsTest, KeywordCommandsAnswerTheirRecords) {
  auto extracted = invoke("extract_action_items", {{"transcript", "Ana will handle the invoice by Friday"}});
  ASSERT_TRUE(extracted) << extracted.error();
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(extracted->dump(),
            R"({"action_items":[{"text":"Ana will handle the invoice by Friday","assignee":"the invoice",)"
            R"("deadline":"Friday","context":"Extracted from meeting transcript","priority":"Low"}],)"
            R"("summary":"Brief meeting with key discussion points and action items extracted."})");

  // A null assignee is accepted, and the other fields of an action item may be left out.
  const Json item = {{"text", "Fix it"}, {"assignee", nullptr}};
  EXPECT_THAT(call("expand_action_item", {{"actionItem", item}, {"expansionType", "ticket"}, {"transcript", ""}}),
              StartsWith(R"("**Jira Ticket**\n\n**Title:** Fix it)"));
  // The type is not folded to lower case before the error is built: the message repeats "Email" as
  // it was given.
  EXPECT_EQ(call("expand_action_item", {{"actionItem", item}, {"expansionType", "Email"}, {"transcript", ""}}),
            "error: Unknown expansion type: Email");
  // These two commands work on the text alone, so none of the calls above may reach the server.
  EXPECT_EQ(requests(), 0u);
}

// One poisoned lock shows up in three ways: as an error, as "not ready" and as the unchanged
// input.
TEST_F(AiCommandsTest, APoisonedProcessorLock) {
  try {
    auto held = llama->lock();
    // Leaves the block while the guard is held; the guard is destroyed during unwinding, and that
    // is what marks the lock as poisoned.
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  // This command makes no request, yet it still takes the processor's lock and so reports the
  // poison.
  EXPECT_EQ(call("extract_action_items", {{"transcript", "x"}}), "error: poisoned lock: another task failed inside");
  EXPECT_EQ(call("is_llama_server_ready", Json::object()), "false");
  // Without an active model remove_disfluencies would return its input before it reached the lock,
  // and the next check would prove nothing. The settings have a lock of their own, which still
  // works.
  activate(kQwenModel);
  EXPECT_EQ(call("remove_disfluencies", {{"transcript", "keep me"}}), R"("keep me")");
}

TEST_F(AiCommandsTest, CleanTranscriptStoresTheTextAndRecordsTheRun) {
  const int64_t id = add_transcript("standup.md", "so um we we shipped it");
  server.on_completion([](const auto&) { return FakeLlamaServer::content("## Update\n\nWe shipped it.\n"); });
  const Json args = {{"filename", "standup.md"}, {"promptId", "clean_transcript"}, {"options", Json::object()}};
  // Success carries no data; the result is in the database, where the checks below look for it.
  EXPECT_EQ(call("clean_transcript", args), "null");

  auto body = Json::parse(server.completion_bodies().at(0));
  EXPECT_EQ(body["n_predict"], 32000);  // the record's own limit, not the options'
  // A 32-bit 0.3 widened to a double prints these digits. The raw body is searched so that the
  // spelling of the number is tested too.
  EXPECT_THAT(server.completion_bodies().at(0), HasSubstr(R"("temperature":0.30000001192092896)"));
  EXPECT_EQ(body["stop"].size(), 3u);  // a Markdown answer is not cut at its first blank line

  auto row = db->get_transcript_by_filename("standup.md");
  // Two checks in one: the query succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  // The completion ended in a newline, which is trimmed before the text is stored.
  EXPECT_EQ((*row)->cleaned_md, "## Update\n\nWe shipped it.");
  auto metadata = Json::parse(*(*row)->metadata_json);
  EXPECT_EQ(metadata["prompt_id"], "clean_transcript");
  EXPECT_EQ(metadata["prompt_version"], "3.0");
  EXPECT_EQ(metadata["stats"]["input_tokens"], 5);  // 22 bytes
  // The metadata and the run's stats_json begin with different keys, so each text is pinned
  // separately by its prefix.
  EXPECT_THAT(*(*row)->metadata_json, StartsWith(R"({"prompt_id":"clean_transcript","prompt_version":"3.0","stats":{"changes_count":)"));

  const std::string run_query = "SELECT transcript_id, kind, prompt_id, prompt_version, stats_json FROM runs";
  auto runs = query(db_path, run_query);
  ASSERT_EQ(runs.size(), 1u);
  // The counts agree with bytes divided by four, rounded down: 22 bytes of input give 5, and the
  // 25 bytes of stored text give 6.
  EXPECT_THAT(runs[0], StartsWith(std::to_string(id) + R"(|clean|clean_transcript|3.0|{"input_tokens":5,"output_tokens":6,)"));

  server.on_completion([](const auto&) { return FakeLlamaServer::content("Second pass."); });
  EXPECT_EQ(call("clean_transcript", {{"filename", "standup.md"},
                                      {"promptId", "clean_transcript"},
                                      {"options", {{"temperature", 0.5}, {"maxTokens", 100}}}}),
            "null");
  // A second run replaces the cleaned text but adds a row to the runs, so the history grows to
  // two.
  EXPECT_EQ((*db->get_transcript_by_filename("standup.md"))->cleaned_md, "Second pass.");
  EXPECT_EQ(query(db_path, run_query).size(), 2u);
}

TEST_F(AiCommandsTest, CleanTranscriptFailures) {
  add_transcript("a.md", "raw text");
  // A missing transcript and an unknown prompt are both found before the server is asked for its
  // health, hence no requests so far.
  EXPECT_EQ(call("clean_transcript", {{"filename", "missing.md"}, {"promptId", "clean_transcript"}, {"options", Json::object()}}),
            "error: Transcript not found: missing.md");
  EXPECT_EQ(call("clean_transcript", {{"filename", "a.md"}, {"promptId", "nope"}, {"options", Json::object()}}),
            "error: Prompt 'nope' not found");
  EXPECT_EQ(requests(), 0u);
  server.set_health({503, "loading"});
  EXPECT_EQ(call("clean_transcript", {{"filename", "a.md"}, {"promptId", "clean_transcript"}, {"options", Json::object()}}),
            "error: llama-server is not ready. The model may still be loading.");
  // A command that fails at the health check leaves neither a cleaned text nor a run behind.
  EXPECT_FALSE((*db->get_transcript_by_filename("a.md"))->cleaned_md);
  EXPECT_TRUE(query(db_path, "SELECT id FROM runs").empty());
}

TEST_F(AiCommandsTest, CleanTranscriptOfARowDeletedMeanwhile) {
  add_transcript("gone.md", "raw text");
  const auto path = db_path;
  // The handler runs while the command waits for its completion, so the row vanishes after it was
  // read and before the result is written. The deletion goes through a connection of its own.
  server.on_completion([path](const auto&) {
    exec_sql(path, "DELETE FROM transcripts WHERE filename = 'gone.md'");
    return FakeLlamaServer::content("clean text");
  });
  // The run refers to a transcript that no longer exists, so SQLite refuses it. The caller gets
  // that error, not a silent success.
  EXPECT_EQ(call("clean_transcript", {{"filename", "gone.md"}, {"promptId", "clean_transcript"}, {"options", Json::object()}}),
            "error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(query(db_path, "SELECT id FROM runs").empty());
}

TEST_F(AiCommandsTest, ExtractActionsStoresEveryItemOrNone) {
  const int64_t id = add_transcript("m.md", "raw");
  const Json args = {{"filename", "m.md"}, {"promptId", "extract_action_items"}};
  // A raw text alone is not enough, and this is found before any request is sent.
  EXPECT_EQ(call("extract_actions", args), "error: No cleaned transcript available");
  EXPECT_EQ(requests(), 0u);
  ASSERT_TRUE(db->set_cleaned("m.md", "Dana sends the budget on Friday.", "{}"));

  // Three replies that fail at different depths: a Markdown fence is not stripped, so parsing
  // stops at its first character; an object parses but is no array; and the last array has a valid
  // first item followed by a bare string.
  struct Case {
    std::string reply, answer;
  } failures[] = {
      {"```json\n[]\n```", "error: Failed to parse LLM response as JSON: parse error at line 1, column 1"},
      {R"({"task":"x"})", "error: LLM response is not a JSON array"},
      {R"([{"task":"first"}, "second"])", "error: Missing 'task' field"},
  };
  for (const auto& f : failures) {
    server.queue_completion(FakeLlamaServer::content(f.reply));
    // Only the start is compared, because the JSON parser adds its own wording after the position.
    EXPECT_THAT(call("extract_actions", args), StartsWith(f.answer));
  }
  // An empty array is a valid answer meaning no actions, so it succeeds.
  server.queue_completion(FakeLlamaServer::content("[]"));
  EXPECT_EQ(call("extract_actions", args), "null");
  // Also covers the last failure above, whose first item was valid: it must not have been stored
  // on its own.
  EXPECT_TRUE(query(db_path, "SELECT id FROM actions").empty());

  // The first item has no context. The second has no assignee or deadline and a number for its
  // type, which is stored as "Misc". The blank line between them would cut the answer short if the
  // request stopped at one.
  const std::string reply =
      "[\n  {\"task\": \"Send the budget\", \"assignee\": \"Dana\", \"deadline\": \"Friday\", \"type\": \"Email\"},\n\n"
      "  {\"task\": \"Book a room\", \"context\": \"For the review\", \"type\": 7}\n]";
  // Answers every completion, where a queued reply would serve only the first of the two calls
  // below.
  server.on_completion([&](const auto&) { return FakeLlamaServer::content(reply); });
  EXPECT_EQ(call("extract_actions", args), "null");
  EXPECT_EQ(call("extract_actions", args), "null");
  const std::string action_query = "SELECT transcript_id, kind, title, body, status, data_json FROM actions ORDER BY id";
  auto rows = query(db_path, action_query);
  // Two calls with two items each: a repeated extraction adds its rows again and does not replace
  // or merge the old ones.
  ASSERT_EQ(rows.size(), 4u);
  const std::string tid = std::to_string(id);
  // The body column holds the item's context, so it is NULL here, and data_json writes the absent
  // field as an explicit null.
  EXPECT_EQ(rows[0], tid + R"(|Email|Send the budget|NULL|open|{"assignee":"Dana","context":null,"deadline":"Friday",)"
                           R"("task":"Send the budget","type":"Email"})");
  EXPECT_EQ(rows[1], tid + R"(|Misc|Book a room|For the review|open|{"assignee":null,"context":"For the review",)"
                           R"("deadline":null,"task":"Book a room","type":"Misc"})");
  EXPECT_EQ(rows[2].substr(tid.size()), rows[0].substr(tid.size()));

  auto body = Json::parse(server.completion_bodies().back());
  EXPECT_EQ(body["n_predict"], 32000);
  EXPECT_EQ(body["stop"].size(), 3u);  // a JSON answer may hold blank lines
}

TEST_F(AiCommandsTest, ExtractActionsSendsALongTranscriptInOneRequest) {
  add_transcript("long.md", "raw");
  // Filled below with whole copies of a 52-character sentence until it reaches 9000: 174 copies,
  // 9048 characters.
  std::string cleaned;
  while (cleaned.size() < 9000) cleaned += "Dana sends the budget on Friday and books the room. ";
  ASSERT_TRUE(db->set_cleaned("long.md", cleaned, "{}"));
  server.on_completion([&](const auto&) { return FakeLlamaServer::content(R"([{"task":"Send the budget"}])"); });
  EXPECT_EQ(call("extract_actions", {{"filename", "long.md"}, {"promptId", "extract_action_items"}}), "null");
  // If the text were split, the handler would answer each part with the same item, and both this
  // count and the single row below would grow.
  EXPECT_EQ(server.count("POST", "/completions"), 1u);
  EXPECT_EQ(query(db_path, "SELECT title FROM actions"), std::vector<std::string>{"Send the budget"});
}
