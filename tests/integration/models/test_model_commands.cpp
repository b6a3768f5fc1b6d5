/*
 * Drives the model commands through a real command table and checks their replies, the files they
 * leave and the requests they send. Each test gets a temporary home, with one folder that a local
 * HTTPS server serves and another that receives the models, so a download runs from catalogue
 * lookup to finished file without leaving the machine. The catalogue text is the one piece of
 * state shared between tests: it is overridden through static calls and must be reset. Folder
 * opening ends in a recorder instead of a desktop program.
 */
#include <gtest/gtest.h>

#include <future>

#include "host/fake/fake_app.hpp"
#include "host/opener.hpp"
#include "https_server.hpp"
#include "ipc/command_table.hpp"
#include "tests/support/invoke.hpp"
#include "models/catalogue.hpp"
#include "models/commands.hpp"
#include "models/downloader.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using ipc::Json;
using testing_support::write_file;

namespace {

// Stands in for the desktop's opener. The path is stored before the failure is looked at, so a
// refused open is recorded too.
class RecordingOpener : public host::Opener {
 public:
  std::expected<void, std::string> open_path(const fs::path& path) override {
    opened.push_back(path);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<fs::path> opened;
  // While set, each open answers this text as its error; empty means success.
  std::optional<std::string> failure;
};

// The order of the members is the order of construction: the folders come before the server that
// serves one of them, the server before the downloader that needs its base address, and the
// runtime before the table built on it.
class ModelCommandsTest : public ::testing::Test {
 protected:
  ModelCommandsTest() : table(runtime) {
    // The override outlives a fixture, so a test that ended early could leave its catalogue
    // behind; clearing it here gives each test the built-in one.
    models::ModelConfigManager::override_catalogue_text_for_testing(std::nullopt);
    fs::create_directories(served);
    app.services().manage(downloader);
    // The type is spelled out so that the service is registered as the interface and not as the
    // recorder's own class. The fixture keeps its own pointer to read what was opened.
    app.services().manage<host::Opener>(opener);
    models::register_models_commands(table);
  }

  ipc::Reply invoke(const std::string& name, Json args = Json::object()) {
    return testing_support::invoke(table, app, runtime, name, std::move(args));
  }

  testing_support::TempDir home;
  fs::path served = home / "served";
  fs::path models_dir = home / "models";
  // The comma expression creates the folder first and then yields `served`, so the server never
  // starts on a missing folder. The constructor's body runs too late for that, as members are
  // built before it.
  test_support::HttpsServer server{(fs::create_directories(home / "served"), served)};
  // Every download goes to the local server.
  std::shared_ptr<models::ModelDownloader> downloader =
      models::ModelDownloader::create_in(models_dir, {.total_timeout_s = 30,
                                                      .connect_timeout_s = 5,
                                                      .ca_file = test_support::HttpsServer::certificate().cert.string(),
                                                      .base_url = server.base("len")})
          .value();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  host::fake::FakeApp app;
  ipc::TaskRuntime runtime;
  ipc::CommandTable table;
};

// Pins how each command runs: three are quick, the other seven are tasks.
TEST_F(ModelCommandsTest, RunAsTheTableSays) {
  using Kind = ipc::CommandTable::Kind;
  const std::pair<const char*, Kind> kinds[] = {
      {"get_available_llm_models", Kind::quick}, {"get_available_transcription_models", Kind::quick},
      {"has_any_transcription_model", Kind::quick}, {"get_available_models", Kind::task},
      {"download_model", Kind::task}, {"delete_model", Kind::task}, {"is_model_downloaded", Kind::task},
      {"list_downloaded_models", Kind::task}, {"get_models_directory", Kind::task},
      {"open_models_directory", Kind::task}};
  for (auto [name, kind] : kinds) EXPECT_EQ(table.kind_of(name), kind) << name;
  // Catches a command that was registered but not added to the list above.
  EXPECT_EQ(table.size(), std::size(kinds));
}

TEST_F(ModelCommandsTest, DownloadFindsOnlyExactCatalogueNames) {
  // One name is unknown, one differs in case and one lacks its extension. The last is the
  // lower-case file name from the Qwen model's address, which is not its catalogue name.
  for (const char* name : {"none", "GGML-BASE.BIN", "ggml-base", "qwen2.5-0.5b-instruct-q4_k_m.gguf"})
    EXPECT_EQ(invoke("download_model", {{"modelName", name}}).error(), std::string("Model not found: ") + name);
  EXPECT_EQ(invoke("download_model", Json::object()).error(),
            "invalid args `modelName` for command `download_model`: command download_model missing required key modelName");
  // The refusals come before any network traffic, so the server has seen nothing.
  EXPECT_EQ(server.requests(), std::vector<std::string>{});
}

TEST_F(ModelCommandsTest, DownloadsLanguageModelsFromTheirAddresses) {
  // Found through the catalogue alone (here listed at 1 MB); saved under the catalogue's file name.
  models::ModelConfigManager::override_catalogue_text_for_testing(R"toml(
[transcription_models]
[models.phi-3_5-mini]
name = "Phi 3.5 Mini Instruct"
description = "Phi"
filename = "Phi-3.5-mini-instruct-Q4_K_M.gguf"
download_url = "https://huggingface.co/bartowski/Phi-3.5-mini-instruct-GGUF/resolve/main/Phi-3.5-mini-instruct-Q4_K_M.gguf"
size_mb = 1
prompt_variant = "phi"
)toml");
  // The body is 600,004 bytes, well short of the listed 1 MB, and is still accepted: the size
  // check leaves slack. It starts with the four-byte mark of the GGUF format.
  const std::string phi = "GGUF" + std::string(600'000, 'w');
  write_file(served / "Phi-3.5-mini-instruct-Q4_K_M.gguf", phi);
  EXPECT_EQ(invoke("download_model", {{"modelName", "Phi-3.5-mini-instruct-Q4_K_M.gguf"}}).value(),
            (models_dir / "Phi-3.5-mini-instruct-Q4_K_M.gguf").string());
  EXPECT_EQ(testing_support::read_file(models_dir / "Phi-3.5-mini-instruct-Q4_K_M.gguf"), phi);
  models::ModelConfigManager::override_catalogue_text_for_testing(std::nullopt);

  // The fixed Qwen row comes first: its address's lower-case file, its size as the reference.
  write_file(served / "qwen2.5-0.5b-instruct-q4_k_m.gguf", "short");
  // Five bytes against 350,000,000 is far below that slack, so the download is refused with both
  // numbers in the message.
  EXPECT_EQ(invoke("download_model", {{"modelName", "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf"}}).error(),
            "Download too small: got 5 bytes of a model listed at 350000000 bytes");
  // The Phi request is in the list as well, hence the last entry. The request uses the address's
  // lower-case file name though the command was given the mixed-case one.
  EXPECT_EQ(server.requests().back(), "/len/qwen2.5-0.5b-instruct-q4_k_m.gguf");
}

TEST_F(ModelCommandsTest, ListsModelsWithTheirDownloadedFlag) {
  // One byte is enough for the flag: it tells that the file is there, not that its size is right.
  write_file(models_dir / "ggml-base.bin", "m");
  fs::create_directories(models_dir / "ggml-base-encoder.mlmodelc");
  write_file(models_dir / "Llama-3.2-1B-Instruct-Q4_K_M.gguf", "m");
  auto rows = invoke("get_available_models").value();
  // Five transcription models and two fixed language-model rows; the catalogue test below meets
  // both counts separately. The assertion also guards the index used next.
  ASSERT_EQ(rows.size(), 7u);
  // Comparing the text and not the parsed value pins the order of the keys as well.
  EXPECT_EQ(rows[5].dump(),
            R"({"fileName":"Llama-3.2-1B-Instruct-Q4_K_M.gguf","url":"https://huggingface.co/bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf",)"
            R"("size":700000000,"description":"Llama 3.2 1B (RECOMMENDED) - Optimized for text rewriting and grammar correction","isDownloaded":true})");
  for (const auto& row : rows) {
    const auto name = row["fileName"].get<std::string>();
    EXPECT_EQ(row["isDownloaded"], name == "ggml-base.bin" || name == "Llama-3.2-1B-Instruct-Q4_K_M.gguf") << name;
  }
  EXPECT_EQ(invoke("is_model_downloaded", {{"modelName", "ggml-base.bin"}}).value(), true);
  // This path leads back to the existing file, yet the answer is false: a name that steps out of
  // the folder is not resolved.
  EXPECT_EQ(invoke("is_model_downloaded", {{"modelName", "../models/ggml-base.bin"}}).value(), false);
  EXPECT_EQ(invoke("has_any_transcription_model").value(), true);
}

// A download in progress (or one a kill cut short) is no model yet.
TEST_F(ModelCommandsTest, ListsTheRegularFilesOfTheFolderButNoDownloadsTemporaries) {
  write_file(models_dir / "ggml-base.bin", "m");
  // Listing does not filter by model type, so a plain text file is named too.
  write_file(models_dir / "notes.txt", "n");
  write_file(models_dir / "ggml-small.bin.tmp", "partial");
  write_file(models_dir / "ggml-small-encoder.mlmodelc.zip.tmp", "partial");
  fs::create_directories(models_dir / "ggml-base-encoder.mlmodelc");
  auto names = invoke("list_downloaded_models").value().get<std::vector<std::string>>();
  // The order in which a folder is read is unspecified, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ggml-base.bin", "notes.txt"}));
  // A models folder that does not exist counts as empty, not as an error.
  fs::remove_all(models_dir);
  EXPECT_EQ(invoke("list_downloaded_models").value(), Json::array());
}

TEST_F(ModelCommandsTest, DeletesModelsInsideTheFolderOnly) {
  write_file(models_dir / "ggml-base.bin", "m");
  write_file(home / "outside.bin", "keep");
  // The refusal is silent: the reply is the same null as after a real deletion, so only the
  // surviving file shows that nothing was removed.
  EXPECT_EQ(invoke("delete_model", {{"modelName", "../outside.bin"}}).value(), nullptr);
  EXPECT_TRUE(fs::exists(home / "outside.bin"));
  EXPECT_EQ(invoke("delete_model", {{"modelName", "ggml-base.bin"}}).value(), nullptr);
  EXPECT_FALSE(fs::exists(models_dir / "ggml-base.bin"));
  EXPECT_EQ(invoke("has_any_transcription_model").value(), false);
}

TEST_F(ModelCommandsTest, ShowsAndOpensTheModelsFolder) {
  EXPECT_EQ(invoke("get_models_directory").value(), models_dir.string());
  EXPECT_EQ(invoke("open_models_directory").value(), nullptr);
  // Exactly one entry, so asking for the directory did not open it.
  EXPECT_EQ(opener->opened, std::vector<fs::path>{models_dir});
  opener->failure = "no handler for inode/directory";
  EXPECT_EQ(invoke("open_models_directory").error(),
            "Failed to open models directory: no handler for inode/directory");
}

TEST_F(ModelCommandsTest, CatalogueListsAnswerJsonOrTheLoadError) {
  auto llms = invoke("get_available_llm_models").value();
  // The catalogue's four language models are a different list from the two fixed rows that
  // `get_available_models` adds.
  EXPECT_EQ(llms.size(), 4u);
  EXPECT_EQ(invoke("get_available_transcription_models").value().size(), 5u);
  // Tables that are present but empty are a valid catalogue and give an empty list; only text that
  // does not parse, like the unclosed array below, is an error.
  models::ModelConfigManager::override_catalogue_text_for_testing("[models]\n[transcription_models]\n");
  EXPECT_EQ(invoke("get_available_llm_models").value(), Json::array());
  models::ModelConfigManager::override_catalogue_text_for_testing("x = [");
  EXPECT_TRUE(invoke("get_available_transcription_models").error().starts_with("Failed to parse models.toml: "));
  // The fixed rows stay when the transcription table cannot be read.
  EXPECT_EQ(invoke("get_available_models").value().size(), 2u);
  models::ModelConfigManager::override_catalogue_text_for_testing(std::nullopt);
}

}  // namespace
