/*
 * Checks what the downloader does with files on disk: making its folder, clearing leftovers,
 * deciding whether a model is present, deleting and listing. No test here fetches anything. Files
 * are placed by hand in a models folder inside a temporary home, then the test asks the downloader
 * or looks at the disk. The catalogue text and the Core ML switch outlive a single test, so the
 * fixture puts both back afterwards, and a test may change them midway.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/log_texts.hpp"
#include "models/catalogue.hpp"
#include "models/downloader.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using models::ModelConfigManager;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

constexpr const char* kTarget = "app_lib::models::downloader";

class DownloaderFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ModelConfigManager::override_catalogue_text_for_testing(std::nullopt); }
  void TearDown() override {
    ModelConfigManager::override_catalogue_text_for_testing(std::nullopt);
    models::override_coreml_encoder_for_testing(std::nullopt);
  }

  // The order of these members matters: dir is built from home, and downloader from dir. They are
  // constructed before SetUp runs and destroyed in reverse, so the fixture lets go of its
  // downloader before the folder is removed.
  TempDir home;
  fs::path dir = home / "models";
  std::shared_ptr<models::ModelDownloader> downloader = models::ModelDownloader::create_in(dir).value();
};

TEST_F(DownloaderFilesTest, CreatesTheModelsFolderUnderTheConfigFolder) {
  struct ConfigAt : host::Paths {
    fs::path at;
    std::expected<fs::path, std::string> config_dir() const override { return at; }
  } paths;
  paths.at = home / "config";
  auto created = models::ModelDownloader::create(paths);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)->models_dir(), home / "config/scrivlet/models");
  EXPECT_TRUE(fs::is_directory(home / "config/scrivlet/models"));

  // A regular file cannot hold subfolders, so creating the models folder below it fails even when
  // the tests run as root.
  write_file(home / "blocker", "a file where a folder must go");
  paths.at = home / "blocker";
  EXPECT_EQ(models::ModelDownloader::create(paths).error(), "Failed to create models directory");
}

// What a kill left in the middle of a download goes at the next start: an encoder's staging folder
// (it may hold a hundred thousand files) and the temporary files of model and archive downloads.
TEST_F(DownloaderFilesTest, LeftoversOfDownloadsAreRemovedAtStart) {
  for (int i = 0; i < 100; ++i) write_file(dir / "ggml-base-encoder.mlmodelc.extract.tmp/part" / std::to_string(i), "x");
  const char* ours[] = {"ggml-base.bin.tmp", "Llama-3.2-1B-Instruct-Q4_K_M.gguf.tmp", "Phi-3.5-mini-instruct-Q4_K_M.gguf.tmp",
                        "ggml-small-encoder.mlmodelc.zip.tmp"};
  // The suffix alone is not enough for removal: notes.tmp belongs to no catalogue file. A finished
  // model and a name that goes on after .tmp stay too.
  const char* not_ours[] = {"notes.extract.tmp", "notes.tmp", "ggml-base.bin", "ggml-base.bin.tmp.bak"};
  for (const char* name : ours) write_file(dir / name, "part of a download");
  for (const char* name : not_ours) write_file(dir / name, "not ours");
  // The fixture's downloader was created before these files existed, so a second one is needed to
  // run the cleanup at start.
  ASSERT_TRUE(models::ModelDownloader::create_in(dir));
  EXPECT_FALSE(fs::exists(dir / "ggml-base-encoder.mlmodelc.extract.tmp"));
  for (const char* name : ours) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const char* name : not_ours) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST_F(DownloaderFilesTest, AModelCountsByItsFileHereAndWithItsCoreMLEncoderWhereThatServes) {
  EXPECT_FALSE(downloader->is_model_downloaded("ggml-base.bin"));
  write_file(dir / "ggml-base.bin", "model");
  EXPECT_TRUE(downloader->is_model_downloaded("ggml-base.bin"));  // Core ML does nothing on Linux
  EXPECT_EQ(downloader->has_any_transcription_model(), true);

  // From here the encoder is required, and the same model file stops counting until the encoder
  // folder exists. An empty folder is enough, so its contents are not what decides.
  models::override_coreml_encoder_for_testing(true);
  EXPECT_FALSE(downloader->is_model_downloaded("ggml-base.bin"));
  fs::create_directories(dir / "ggml-base-encoder.mlmodelc");
  EXPECT_TRUE(downloader->is_model_downloaded("ggml-base.bin"));

  // Entries without an encoder, and files the catalogue does not know, need the file alone.
  write_file(dir / "parakeet-tdt-0.6b-v2.onnx", "");
  write_file(dir / "Phi-3.5-mini-instruct-Q4_K_M.gguf", "x");
  write_file(dir / "notes.txt", "x");
  for (const char* name : {"parakeet-tdt-0.6b-v2.onnx", "Phi-3.5-mini-instruct-Q4_K_M.gguf", "notes.txt"})
    EXPECT_TRUE(downloader->is_model_downloaded(name)) << name;
}

TEST_F(DownloaderFilesTest, NamesThatAreNotPlainFileNamesTouchNothing) {
  write_file(home / "outside.bin", "keep");
  write_file(dir / "inner/file.bin", "keep");
  // The last name is given its length of 15, because a C string would end at the NUL: 13
  // characters of ggml-base.bin, the NUL and x. Cut off at the NUL it would pass for a real model
  // name.
  for (std::string name : std::vector<std::string>{"", ".", "..", "../outside.bin", "inner/file.bin", "/etc/passwd",
                           std::string("ggml-base.bin\0x", 15)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(downloader->is_model_downloaded(name));
    // Deletion reports success for these names, so it takes the checks after the loop to show that
    // nothing was removed.
    EXPECT_TRUE(downloader->delete_model(name));
  }
  EXPECT_TRUE(fs::exists(home / "outside.bin"));
  EXPECT_TRUE(fs::exists(dir / "inner/file.bin"));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(DownloaderFilesTest, DeleteRemovesTheFileThenTheEncoderFolder) {
  write_file(dir / "ggml-small.bin", "model");
  write_file(dir / "ggml-small-encoder.mlmodelc/weights/weight.bin", "w");
  testing_support::LogCapture logs;
  ASSERT_TRUE(downloader->delete_model("ggml-small.bin"));
  EXPECT_FALSE(fs::exists(dir / "ggml-small.bin"));
  EXPECT_FALSE(fs::exists(dir / "ggml-small-encoder.mlmodelc"));
  // Comparing the whole list fixes the order, model before encoder, and rules out further info
  // lines for this target.
  EXPECT_EQ(test_support::texts(logs, spdlog::level::info, kTarget),
            (std::vector<std::string>{"Deleted model: ggml-small.bin",
                                      "Deleted CoreML encoder: ggml-small-encoder.mlmodelc"}));

  // Nothing there, or not in the catalogue: success, and nothing logged.
  ASSERT_TRUE(downloader->delete_model("ggml-small.bin"));
  ASSERT_TRUE(downloader->delete_model("unknown.gguf"));
  // The capture still holds the two earlier lines, so a count of two means that the later calls
  // added none.
  EXPECT_EQ(test_support::texts(logs, spdlog::level::info, kTarget).size(), 2u);
}

TEST_F(DownloaderFilesTest, DeleteUnlinksFilesButNeverRemovesFolders) {
  fs::create_directories(dir / "ggml-base.bin/inside");
  auto deleted = downloader->delete_model("ggml-base.bin");
  ASSERT_FALSE(deleted);
  // Unlinking a folder fails on Linux with EISDIR, and the system's text for it is the whole
  // error.
  EXPECT_EQ(deleted.error(), "Is a directory");
  EXPECT_TRUE(fs::exists(dir / "ggml-base.bin/inside"));

  // A link under a model's name is removed as a link; its target stays.
  write_file(home / "target.bin", "keep");
  fs::create_symlink(home / "target.bin", dir / "ggml-small.bin");
  ASSERT_TRUE(downloader->delete_model("ggml-small.bin"));
  // symlink_status looks at the name itself instead of following a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "ggml-small.bin")));
  EXPECT_TRUE(fs::exists(home / "target.bin"));
}

TEST_F(DownloaderFilesTest, AnyTranscriptionModelCountsWhateverItsType) {
  models::override_coreml_encoder_for_testing(true);
  write_file(dir / "Llama-3.2-1B-Instruct-Q4_K_M.gguf", "x");
  write_file(dir / "ggml-base.bin", "no encoder beside it");
  testing_support::LogCapture logs;
  // Neither file counts: the Llama model is not a transcription entry, and ggml-base.bin lacks the
  // encoder that is now required.
  EXPECT_EQ(downloader->has_any_transcription_model(), false);
  EXPECT_EQ(test_support::texts(logs, spdlog::level::info, kTarget).back(), "No transcription models found");

  // This entry names no encoder, so its file is enough even while encoders are required.
  write_file(dir / "parakeet-tdt-0.6b-v3.onnx", "x");
  EXPECT_EQ(downloader->has_any_transcription_model(), true);
  EXPECT_EQ(test_support::texts(logs, spdlog::level::info, kTarget).back(),
            "Found downloaded transcription model: parakeet-tdt-0.6b-v3.onnx");

  // This is valid TOML without the transcription table. The answer must be the load's error behind
  // a prefix, not a plain false.
  ModelConfigManager::override_catalogue_text_for_testing("[models]\n");
  EXPECT_EQ(downloader->has_any_transcription_model().error(),
            "Failed to load transcription models: Missing 'transcription_models' table in TOML");
}

TEST_F(DownloaderFilesTest, ListsTranscriptionEntriesThenTheTwoFixedRows) {
  auto rows = downloader->get_available_models();
  // Five transcription entries come first, which puts the fixed rows at 5 and 6.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[5].file_name, "Llama-3.2-1B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(rows[5].size, 700'000'000u);
  EXPECT_EQ(rows[6].file_name, "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(rows[6].size, 350'000'000u);
  EXPECT_TRUE(rows[6].url.ends_with("/qwen2.5-0.5b-instruct-q4_k_m.gguf"));
  auto base = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.file_name == "ggml-base.bin"; });
  ASSERT_NE(base, rows.end());
  EXPECT_EQ(base->size, 142'000'000u);  // decimal megabytes
  EXPECT_EQ(base->description, "Good balance of speed and accuracy");

  // The list has no way to return an error, so a catalogue that does not parse leaves the two
  // fixed rows, now at 0 and 1, and a warning in the log.
  ModelConfigManager::override_catalogue_text_for_testing("not toml [");
  testing_support::LogCapture logs;
  rows = downloader->get_available_models();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].file_name, "Llama-3.2-1B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(test_support::texts(logs, spdlog::level::warn, kTarget),
            std::vector<std::string>{"Failed to load transcription models from TOML"});
}

}  // namespace
