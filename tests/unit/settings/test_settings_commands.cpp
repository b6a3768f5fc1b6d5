/*
 * Calls the settings commands by name through the command table, as the page would, with a real
 * settings file and a real audio processor behind them. Reads and writes go through a shared lock
 * around the store, and a poisoned lock turns into an error reply. Changing the transcription
 * model has a fixed order: check the name, save the choice, then swap the loaded model. The tests
 * stop it at different points to see what has been saved and what is still loaded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "../models/support/log_texts.hpp"
#include "tests/support/temp_dir.hpp"
#include "audio/processor.hpp"
#include "common/guarded.hpp"
#include "host/fake/fake_app.hpp"
#include "ipc/command_table.hpp"
#include "tests/support/invoke.hpp"
#include "settings/app_settings.hpp"
#include "settings/commands.hpp"

namespace fs = std::filesystem;
using ipc::Json;

namespace {

constexpr const char* kTarget = "app_lib::settings::commands";

// A small Whisper model that really loads. Tests copy it under a catalogue name, and the loaded
// model then goes by the name of the copy.
fs::path fixture_model() { return fs::path(SCRIVLET_FIXTURES_DIR) / "whisper/models/micro-q4_0.bin"; }

class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest() : table(runtime) {
    // The commands find the models folder through this variable, so it has to be set before one of
    // them runs. It must lead to the same place as models_dir.
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    fs::create_directories(models_dir);
    settings::register_settings_commands(table);
    // Services are looked up by type, so the store must be registered inside the same guarded
    // wrapper that the commands ask for.
    app.services().manage(std::make_shared<common::Guarded<settings::AppSettings>>(
        *settings::AppSettings::create(home / "scrivlet.db")));
    // The fixture keeps its own pointer to the processor, so tests can inspect or poison the one
    // the commands use.
    app.services().manage(processor);
  }

  ipc::Reply invoke(const std::string& name, Json args = Json::object()) {
    return testing_support::invoke(table, app, runtime, name, std::move(args));
  }

  // Tells three states apart: the name of the loaded model, nothing if none is loaded, and
  // "<poisoned>" if the lock can no longer be taken. It looks at the engine itself, not at the
  // saved choice.
  std::optional<std::string> loaded_model() {
    auto lock = processor->lock();
    if (!lock) return "<poisoned>";
    return (*lock)->is_model_loaded() ? (*lock)->model_name() : std::nullopt;
  }

  // Declared first because models_dir is built from it. Being destroyed last, it also keeps the
  // folder until the members using it are gone.
  testing_support::TempDir home;
  fs::path models_dir = home / "config/scrivlet/models";
  std::shared_ptr<common::Guarded<audio::AudioProcessor>> processor =
      std::make_shared<common::Guarded<audio::AudioProcessor>>();
  host::fake::FakeApp app;
  ipc::TaskRuntime runtime;
  // Takes the runtime in its constructor, so it is declared after it and destroyed before it.
  ipc::CommandTable table;
};

TEST_F(SettingsCommandsTest, ReadAndWriteTheLanguageModelAndEngine) {
  testing_support::LogCapture logs;
  // The page gets the text "none" where the store itself returns an empty optional.
  EXPECT_EQ(invoke("get_active_llm_model").value(), "none");
  EXPECT_EQ(invoke("set_active_llm_model", {{"modelName", "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf"}}).value(), nullptr);
  EXPECT_EQ(invoke("get_active_llm_model").value(), "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(invoke("set_active_llm_model", {{"modelName", "none"}}).value(), nullptr);
  EXPECT_EQ(invoke("get_transcription_engine").value(), "whisper");
  EXPECT_EQ(invoke("set_transcription_engine", {{"engine", "whisper"}}).value(), nullptr);
  EXPECT_EQ(invoke("set_transcription_engine", {{"engine", "Whisper"}}).error(),
            "Invalid transcription engine: Whisper. Only 'whisper' is supported");
  // A refused value logs the incoming call but no success line, so the list ends with the call for
  // "Whisper".
  EXPECT_EQ(test_support::texts(logs, spdlog::level::info, kTarget),
            (std::vector<std::string>{
                "🔵 get_active_llm_model command called", "🔵 set_active_llm_model: Qwen2.5-0.5B-Instruct-Q4_K_M.gguf",
                "✓ Active LLM model set to: Qwen2.5-0.5B-Instruct-Q4_K_M.gguf (restart required)",
                "🔵 get_active_llm_model command called", "🔵 set_active_llm_model: none", "✓ LLM processing disabled",
                "🔵 get_transcription_engine command called", "🔵 set_transcription_engine: whisper",
                "✓ Transcription engine set to: whisper", "🔵 set_transcription_engine: Whisper"}));
}

TEST_F(SettingsCommandsTest, APoisonedSettingsLockFailsEveryCommand) {
  auto shared = app.services().get<common::Guarded<settings::AppSettings>>();
  try {
    // Held under a name until the exception has unwound past it, which marks the lock as poisoned
    // for later users.
    auto held = shared->lock();
    throw std::runtime_error("a task failed while holding the settings");
  } catch (const std::runtime_error&) {
  }
  // The arguments are valid throughout, so an error can come from nothing but the lock. Readers
  // are covered as well as writers.
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"get_active_whisper_model", Json::object()},
           {"set_active_whisper_model", {{"modelName", "ggml-base.bin"}}},
           {"get_transcription_engine", Json::object()},
           {"set_transcription_engine", {{"engine", "whisper"}}},
           {"get_active_llm_model", Json::object()},
           {"set_active_llm_model", {{"modelName", "none"}}}}) {
    EXPECT_EQ(invoke(name, args).error(), "poisoned lock: another task failed inside") << name;
  }
}

TEST_F(SettingsCommandsTest, AllRunAsTasks) {
  for (const char* name : {"get_active_whisper_model", "set_active_whisper_model", "get_transcription_engine",
                           "set_transcription_engine", "get_active_llm_model", "set_active_llm_model"})
    EXPECT_EQ(table.kind_of(name), ipc::CommandTable::Kind::task) << name;
  // The total makes a newly registered command fail here until it is added to the list above.
  EXPECT_EQ(table.size(), 6u);
}

// The choice is saved before the engine is touched, so an error reply does not mean that nothing
// changed. No ggml-small.bin exists in the folder either, yet the reply names the lock: that
// failure comes ahead of the missing file.
TEST_F(SettingsCommandsTest, APoisonedEngineLockFailsTheSwapAfterTheChoiceIsSaved) {
  try {
    auto held = processor->lock();
    throw std::runtime_error("a transcription failed while holding the engine");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(invoke("set_active_whisper_model", {{"modelName", "ggml-small.bin"}}).error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(invoke("get_active_whisper_model").value(), "ggml-small.bin");
}

TEST_F(SettingsCommandsTest, AnInvalidWhisperNameStopsBeforeTheReload) {
  testing_support::LogCapture logs;
  EXPECT_EQ(invoke("set_active_whisper_model", {{"modelName", "ggml-tiny.bin"}}).error(),
            "Invalid model name: ggml-tiny.bin. Check models.toml for valid transcription models");
  // One line, the incoming call. Neither the save nor the reload was reached, and the default read
  // back below confirms it.
  EXPECT_EQ(test_support::texts(logs, spdlog::level::info, kTarget),
            std::vector<std::string>{"🔵 set_active_whisper_model: ggml-tiny.bin"});
  EXPECT_EQ(invoke("get_active_whisper_model").value(), "ggml-base.bin");
}

TEST_F(SettingsCommandsTest, AMissingFileKeepsTheLoadedModelButSavesTheChoice) {
  ASSERT_TRUE(fs::exists(fixture_model())) << fixture_model();
  fs::copy_file(fixture_model(), models_dir / "ggml-base.bin");
  // Loads a first model, so that there is something to lose when the next change fails.
  ASSERT_EQ(invoke("set_active_whisper_model", {{"modelName", "ggml-base.bin"}}).value(), nullptr);
  ASSERT_EQ(loaded_model(), "ggml-base.bin");

  EXPECT_EQ(invoke("set_active_whisper_model", {{"modelName", "ggml-small.bin"}}).error(),
            "Model 'ggml-small.bin' not found. Please download it first from Settings.");
  // From here on the saved choice and the loaded model differ: ggml-small.bin is stored while
  // ggml-base.bin stays in use. The file has to be looked for before the old model is dropped.
  EXPECT_EQ(loaded_model(), "ggml-base.bin");
  EXPECT_EQ(invoke("get_active_whisper_model").value(), "ggml-small.bin");

  // A folder under the model's name is no model either.
  fs::create_directories(models_dir / "ggml-small.bin");
  // A test for mere existence would accept the folder and go on to unload the working model.
  EXPECT_EQ(invoke("set_active_whisper_model", {{"modelName", "ggml-small.bin"}}).error(),
            "Model 'ggml-small.bin' not found. Please download it first from Settings.");
  EXPECT_EQ(loaded_model(), "ggml-base.bin");
}

TEST_F(SettingsCommandsTest, SwapsTheLoadedModel) {
  ASSERT_TRUE(fs::exists(fixture_model())) << fixture_model();
  fs::copy_file(fixture_model(), models_dir / "ggml-small.bin");
  testing_support::LogCapture logs;
  ASSERT_EQ(invoke("set_active_whisper_model", {{"modelName", "ggml-small.bin"}}).value(), nullptr);
  EXPECT_EQ(loaded_model(), "ggml-small.bin");
  // The order of these lines shows the steps: the choice is stored first, then the reload starts,
  // and success is logged after it.
  EXPECT_EQ(test_support::texts(logs, spdlog::level::info, kTarget),
            (std::vector<std::string>{"🔵 set_active_whisper_model: ggml-small.bin", "✓ Active model saved to settings",
                                      "🔄 Reloading Whisper model...",
                                      "✓✓✓ Whisper model successfully changed to: ggml-small.bin"}));
  // The same name again reloads it from its file.
  ASSERT_EQ(invoke("set_active_whisper_model", {{"modelName", "ggml-small.bin"}}).value(), nullptr);
  EXPECT_EQ(loaded_model(), "ggml-small.bin");
}

TEST_F(SettingsCommandsTest, AFileThatIsNoWhisperModelLeavesNoModelLoaded) {
  ASSERT_TRUE(fs::exists(fixture_model())) << fixture_model();
  fs::copy_file(fixture_model(), models_dir / "ggml-base.bin");
  ASSERT_TRUE(invoke("set_active_whisper_model", {{"modelName", "ggml-base.bin"}}));
  // The name is in the catalogue and the file exists, so both earlier checks pass and the failure
  // comes from loading the content.
  testing_support::write_file(models_dir / "parakeet-tdt-0.6b-v2.onnx", "an onnx graph, not ggml");
  auto reply = invoke("set_active_whisper_model", {{"modelName", "parakeet-tdt-0.6b-v2.onnx"}});
  ASSERT_FALSE(reply);
  // Just the prefix is compared, because the rest of the message comes from the loader.
  EXPECT_TRUE(reply.error().starts_with("Failed to load model: ")) << reply.error();
  // Unlike a missing file, a file that fails to load costs the old model: it was already released
  // when loading began. The choice stays saved here as well.
  EXPECT_EQ(loaded_model(), std::nullopt);
  EXPECT_EQ(invoke("get_active_whisper_model").value(), "parakeet-tdt-0.6b-v2.onnx");
}

}  // namespace
