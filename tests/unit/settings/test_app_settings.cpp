/*
 * Runs the settings store against a real SQLite file in a temporary folder. The store creates its
 * table with default rows, then reads and writes single values, checking new ones against the
 * model catalogue. A second connection to the same file looks at the stored rows directly and can
 * damage or lock them. Reads that find no usable row fall back to a default, whereas failed writes
 * return an error; a file that cannot be opened fails both.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include "../models/support/log_texts.hpp"
#include "tests/support/temp_dir.hpp"
#include "models/catalogue.hpp"
#include "settings/app_settings.hpp"

namespace fs = std::filesystem;
using settings::AppSettings;

namespace {

constexpr const char* kTarget = "app_lib::settings";

// A second connection to the same file, as the transcript store holds one.
class OtherConnection {
 public:
  explicit OtherConnection(const fs::path& path) { sqlite3_open(path.c_str(), &db_); }
  ~OtherConnection() { sqlite3_close(db_); }
  // The assertion leaves this function but not the calling test, which goes on with its own
  // checks.
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  std::string value(const char* key) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "SELECT value FROM app_settings WHERE key = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
    // The text belongs to the statement, so it is copied into the string before the statement is
    // finalized.
    std::string out = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "<none>";
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class AppSettingsTest : public ::testing::Test {
 protected:
  // The catalogue override is static and outlives a test. Clearing it on both sides keeps one
  // test's broken catalogue out of the next, even after a failed assertion.
  void SetUp() override { models::ModelConfigManager::override_catalogue_text_for_testing(std::nullopt); }
  void TearDown() override { models::ModelConfigManager::override_catalogue_text_for_testing(std::nullopt); }

  testing_support::TempDir dir;
  // Built from dir, so it has to be declared after it.
  fs::path db_path = dir / "scrivlet.db";
};

TEST_F(AppSettingsTest, ANewFileGetsTheTableAndTheDefaults) {
  testing_support::LogCapture logs;
  auto store = AppSettings::create(db_path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->get_active_whisper_model(), "ggml-base.bin");
  // The row holds the text "none"; the getter turns that into an empty optional.
  EXPECT_EQ(store->get_active_llm_model(), std::nullopt);
  EXPECT_EQ(store->get_transcription_engine(), "whisper");
  OtherConnection other(db_path);
  EXPECT_EQ(other.value("active_parakeet_model"), "parakeet-tdt-0.6b-v3.onnx");
  // The getters log at info level as well, so the list depends on the calls above and their order.
  EXPECT_EQ(test_support::texts(logs, spdlog::level::info, kTarget),
            (std::vector<std::string>{"✓ App settings schema initialized", "Active whisper model: ggml-base.bin",
                                      "LLM disabled (active_llm_model = none)",
                                      "Active transcription engine: whisper"}));
}

// Creating a store on an existing file must add missing defaults without touching saved rows. If
// it overwrote them, both names would be back at their defaults after the second create.
TEST_F(AppSettingsTest, ChoicesSurviveTheNextStart) {
  {
    auto store = AppSettings::create(db_path);
    ASSERT_TRUE(store->set_active_whisper_model("ggml-small.bin"));
    ASSERT_TRUE(store->set_active_llm_model("Qwen2.5-0.5B-Instruct-Q4_K_M.gguf"));
  }
  auto again = AppSettings::create(db_path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_active_whisper_model(), "ggml-small.bin");
  EXPECT_EQ(again->get_active_llm_model(), "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf");

  testing_support::LogCapture logs;
  ASSERT_TRUE(again->set_active_llm_model("none"));
  EXPECT_EQ(again->get_active_llm_model(), std::nullopt);
  EXPECT_EQ(test_support::texts(logs, spdlog::level::info, kTarget),
            (std::vector<std::string>{"✓ LLM processing disabled", "LLM disabled (active_llm_model = none)"}));
}

TEST_F(AppSettingsTest, SettersAcceptOnlyCatalogueNames) {
  auto store = *AppSettings::create(db_path);
  struct Case {
    const char* value;
    std::function<common::Status(AppSettings&, const char*)> set;
    std::string error;
  };
  // The names are listed in alphabetical order ignoring case. By byte value the lowercase "none"
  // would come last.
  const std::string valid_llms =
      R"(["Llama-3.2-1B-Instruct-Q4_K_M.gguf", "none", "Phi-3.5-mini-instruct-Q4_K_M.gguf", "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf"])";
  auto whisper = [](AppSettings& s, const char* v) { return s.set_active_whisper_model(v); };
  auto llm = [](AppSettings& s, const char* v) { return s.set_active_llm_model(v); };
  auto engine = [](AppSettings& s, const char* v) { return s.set_transcription_engine(v); };
  // Names must match the catalogue in exact letter case and in kind: a language model is refused
  // as a transcription model and the other way round.
  const Case cases[] = {
      {"ggml-medium.bin", whisper, "Invalid model name: ggml-medium.bin. Check models.toml for valid transcription models"},
      {"GGML-BASE.BIN", whisper, "Invalid model name: GGML-BASE.BIN. Check models.toml for valid transcription models"},
      {"Qwen2.5-0.5B-Instruct-Q4_K_M.gguf", whisper,
       "Invalid model name: Qwen2.5-0.5B-Instruct-Q4_K_M.gguf. Check models.toml for valid transcription models"},
      {"ggml-base.bin", llm, "Invalid LLM model name: ggml-base.bin. Valid models are: " + valid_llms},
      {"None", llm, "Invalid LLM model name: None. Valid models are: " + valid_llms},
      {"Whisper", engine, "Invalid transcription engine: Whisper. Only 'whisper' is supported"},
      {"parakeet", engine, "Invalid transcription engine: parakeet. Only 'whisper' is supported"},
  };
  for (const auto& c : cases) {
    auto set = c.set(store, c.value);
    ASSERT_FALSE(set) << c.value;
    EXPECT_EQ(set.error(), c.error);
  }
  // Refused values must not reach the file, so all three rows still hold their defaults.
  OtherConnection other(db_path);
  EXPECT_EQ(other.value("active_whisper_model"), "ggml-base.bin");
  EXPECT_EQ(other.value("active_llm_model"), "none");
  EXPECT_EQ(other.value("transcription_engine"), "whisper");
  // The first setter takes any transcription model in the catalogue, including this one, although
  // the engine setter refuses "parakeet".
  EXPECT_TRUE(store.set_active_whisper_model("parakeet-tdt-0.6b-v2.onnx"));
  EXPECT_TRUE(store.set_transcription_engine("whisper"));
}

TEST_F(AppSettingsTest, AFailingCatalogueLeavesOnlyNone) {
  auto store = *AppSettings::create(db_path);
  // Not valid TOML, so no model names can be read from it.
  models::ModelConfigManager::override_catalogue_text_for_testing("broken = [");
  EXPECT_EQ(store.set_active_llm_model("Phi-3.5-mini-instruct-Q4_K_M.gguf").error(),
            R"(Invalid LLM model name: Phi-3.5-mini-instruct-Q4_K_M.gguf. Valid models are: ["none"])");
  // Switching the language model off does not depend on the catalogue. Transcription has no such
  // choice, so even its default name is refused below.
  EXPECT_TRUE(store.set_active_llm_model("none"));
  EXPECT_EQ(store.set_active_whisper_model("ggml-base.bin").error(),
            "Invalid model name: ggml-base.bin. Check models.toml for valid transcription models");
}

TEST_F(AppSettingsTest, UnreadableRowsFallBackToTheirDefaults) {
  auto store = *AppSettings::create(db_path);
  // A value other than the default, so that the fallback further down can be told from a read of
  // the saved row.
  ASSERT_TRUE(store.set_active_whisper_model("ggml-small.bin"));
  OtherConnection other(db_path);
  other.exec("DELETE FROM app_settings WHERE key = 'active_whisper_model'");
  other.exec("UPDATE app_settings SET value = x'00ff' WHERE key = 'active_llm_model'");  // a blob
  testing_support::LogCapture logs;
  EXPECT_EQ(store.get_active_whisper_model(), "ggml-base.bin");
  EXPECT_EQ(store.get_active_llm_model(), std::nullopt);
  EXPECT_EQ(test_support::texts(logs, spdlog::level::warn, kTarget),
            (std::vector<std::string>{"Active whisper model not found in settings, using default",
                                      "Active LLM model not found in settings, using default (none)"}));
  // Setting a value works without an existing row; the deleted one is inserted again.
  ASSERT_TRUE(store.set_active_whisper_model("ggml-large-v3-turbo.bin"));
  EXPECT_EQ(other.value("active_whisper_model"), "ggml-large-v3-turbo.bin");

  // Without the table a read still gives the default, but a write has to report that nothing was
  // saved.
  other.exec("DROP TABLE app_settings");
  EXPECT_EQ(store.get_transcription_engine(), "whisper");
  EXPECT_EQ(store.set_transcription_engine("whisper").error(), "Failed to update transcription_engine");
}

TEST_F(AppSettingsTest, AFileThatCannotBeOpenedFailsEveryOperation) {
  // The missing parent folder is not created on the way.
  EXPECT_EQ(AppSettings::create(dir / "missing-folder/scrivlet.db").error(), "Failed to open database for settings");
  fs::create_directories(dir / "gone");
  auto store = *AppSettings::create(dir / "gone/scrivlet.db");
  // The store was created successfully before its folder went away. The failures that follow show
  // that it opens the file anew for each call and keeps no connection.
  fs::remove_all(dir / "gone");
  EXPECT_EQ(store.get_active_whisper_model().error(), "Failed to open database");
  EXPECT_EQ(store.get_active_llm_model().error(), "Failed to open database");
  EXPECT_EQ(store.get_transcription_engine().error(), "Failed to open database");
  EXPECT_EQ(store.set_active_llm_model("none").error(), "Failed to open database");
  EXPECT_EQ(store.set_transcription_engine("whisper").error(), "Failed to open database");

  testing_support::write_file(dir / "not-a-db", "this is not an SQLite file, just text long enough to be read as a header");
  // SQLite looks at the content with the first statement, not on opening, so the error names the
  // table and not the file.
  EXPECT_EQ(AppSettings::create(dir / "not-a-db").error(), "Failed to create app_settings table");
}

TEST_F(AppSettingsTest, ALockHeldByAnotherConnectionMakesWritesFailAndReadsFallBack) {
  auto store = *AppSettings::create(db_path);
  ASSERT_TRUE(store.set_active_whisper_model("ggml-small.bin"));
  OtherConnection other(db_path);
  // With a rollback journal an exclusive transaction keeps out readers as well as writers, so the
  // read below is blocked too.
  other.exec("BEGIN EXCLUSIVE");
  // Both wait out the busy time-out together.
  auto write = std::async(std::launch::async, [&] { return store.set_active_llm_model("Phi-3.5-mini-instruct-Q4_K_M.gguf"); });
  auto read = std::async(std::launch::async, [&] { return store.get_active_whisper_model(); });
  EXPECT_EQ(write.get().error(), "Failed to update active_llm_model");
  // The default, not the saved ggml-small.bin: a locked file is treated like an unreadable row.
  EXPECT_EQ(read.get(), "ggml-base.bin");
  other.exec("ROLLBACK");
  // The failed write left nothing behind that could take effect once the lock was gone.
  EXPECT_EQ(other.value("active_llm_model"), "none");
}

}  // namespace
