/*
 * Checks the model catalogue built into the program: its entries, exact lookups, JSON forms, error
 * messages and caching. The tests go through static functions, so the catalogue text and the
 * parsed transcription entries are shared by the whole process, and the fixture resets both around
 * each test. Tests of bad input replace the text first and then load it. Whether a load was
 * answered from the cache does not show in its result, so the caching tests count the log lines
 * that parsing writes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/log_texts.hpp"
#include "common/text.hpp"
#include "tests/support/temp_dir.hpp"
#include "models/catalogue.hpp"
#include "models/commands.hpp"
#include "models/downloader.hpp"

using models::ModelConfigManager;

namespace {

constexpr const char* kTarget = "app_lib::models::config";

// Restores the built-in text (and an empty cache) around each test.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { ModelConfigManager::override_catalogue_text_for_testing(std::nullopt); }
  void TearDown() override { ModelConfigManager::override_catalogue_text_for_testing(std::nullopt); }
};

TEST_F(CatalogueTest, ListsEveryBuiltInEntry) {
  auto transcription = models::get_available_transcription_models();
  ASSERT_TRUE(transcription) << transcription.error();
  // A multiset ignores the catalogue's order but still shows an entry that is listed twice.
  std::multiset<std::string> names;
  for (const auto& m : *transcription) names.insert(m.filename);
  EXPECT_EQ(names, (std::multiset<std::string>{"ggml-base.bin", "ggml-small.bin", "ggml-large-v3-turbo.bin",
                                                "parakeet-tdt-0.6b-v2.onnx", "parakeet-tdt-0.6b-v3.onnx"}));

  auto llms = models::get_available_llm_models();
  ASSERT_TRUE(llms) << llms.error();
  names.clear();
  for (const auto& m : *llms) names.insert(m.filename);
  EXPECT_EQ(names, (std::multiset<std::string>{"none", "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf",
                                                "Llama-3.2-1B-Instruct-Q4_K_M.gguf",
                                                "Phi-3.5-mini-instruct-Q4_K_M.gguf"}));
}

TEST_F(CatalogueTest, EveryAddressEndsInTheFileItServes) {
  // The added slash makes the whole last segment match: an address ending in /my-ggml-base.bin
  // does not pass for ggml-base.bin.
  auto ends_with_segment = [](const std::string& url, const std::string& file) {
    return url.starts_with("https://") && url.ends_with("/" + file);
  };
  const auto transcription = models::get_available_transcription_models().value();
  for (const auto& m : transcription) {
    // Whisper entries pair a model with a zipped encoder named after the model without its
    // four-character extension: ggml-base.bin gives ggml-base, then ggml-base-encoder.mlmodelc,
    // served as ggml-base-encoder.mlmodelc.zip.
    if (m.model_type == "whisper") {
      EXPECT_TRUE(ends_with_segment(m.download_url, m.filename)) << m.download_url;
      // Both are dereferenced below, so a missing one has to stop the test here.
      ASSERT_TRUE(m.encoder_url && m.encoder_filename) << m.filename;
      EXPECT_TRUE(ends_with_segment(*m.encoder_url, *m.encoder_filename + ".zip")) << *m.encoder_url;
      // The speech engine looks for the encoder beside the model under this name.
      EXPECT_EQ(*m.encoder_filename, m.filename.substr(0, m.filename.size() - 4) + "-encoder.mlmodelc");
    } else {
      // The other models are served as an archive, so the address does not end in the name of the
      // stored file.
      EXPECT_TRUE(m.download_url.starts_with("https://")) << m.download_url;
      EXPECT_TRUE(m.download_url.ends_with("-int8.tar.bz2")) << m.download_url;
    }
  }
  const auto llms = models::get_available_llm_models().value();
  for (const auto& m : llms) {
    // This entry switches language processing off and has an empty address, so there is nothing to
    // compare.
    if (m.filename == "none") continue;
    EXPECT_TRUE(m.download_url.starts_with("https://")) << m.download_url;
    // Stored under the catalogue's name, which may differ from the address in letter case only.
    EXPECT_EQ(common::to_lowercase(m.download_url.substr(m.download_url.rfind('/') + 1)),
              common::to_lowercase(m.filename))
        << m.download_url;
  }
  // The downloader's two fixed rows fetch from the catalogue's addresses for the same files.
  testing_support::TempDir dir;
  const auto downloader = models::ModelDownloader::create_in(dir.path()).value();
  for (const auto& row : downloader->get_available_models()) {
    // Transcription files end in .bin or .onnx, so this leaves just the fixed language model rows.
    if (!row.file_name.ends_with(".gguf")) continue;
    EXPECT_EQ(row.url, ModelConfigManager::get_by_filename(row.file_name)->download_url);
  }
}

TEST_F(CatalogueTest, LookupsAreExact) {
  auto base = ModelConfigManager::get_transcription_model_by_filename("ggml-base.bin");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->name, "Whisper Base (CoreML)");
  EXPECT_EQ(base->threads, 4u);
  EXPECT_EQ(base->size_mb, 142u);
  EXPECT_EQ(base->encoder_filename, "ggml-base-encoder.mlmodelc");

  auto parakeet = ModelConfigManager::get_transcription_model_by_filename("parakeet-tdt-0.6b-v2.onnx");
  ASSERT_TRUE(parakeet);
  // One condition covers three optionals: it is false only when none of them holds a value.
  EXPECT_FALSE(parakeet->encoder_url || parakeet->encoder_filename || parakeet->threads);

  auto none = ModelConfigManager::get_by_filename("none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->name, "None (Disabled)");
  EXPECT_EQ(none->download_url, "");
  EXPECT_EQ(none->prompt_variant, "");
  EXPECT_EQ(ModelConfigManager::get_by_filename("Phi-3.5-mini-instruct-Q4_K_M.gguf")->prompt_variant, "phi");

  // Near misses: extension left out, other letter case, trailing space, empty. Each must fail with
  // the name quoted as given, so a lookup neither trims nor folds case.
  for (const char* name : {"ggml-base", "GGML-BASE.BIN", "ggml-base.bin ", ""}) {
    EXPECT_EQ(ModelConfigManager::get_transcription_model_by_filename(name).error(),
              fmt::format("Transcription model with filename '{}' not found in models.toml", name));
  }
  // The download address uses this lower-case spelling, but the catalogue's file name does not, so
  // it finds nothing.
  EXPECT_EQ(ModelConfigManager::get_by_filename("qwen2.5-0.5b-instruct-q4_k_m.gguf").error(),
            "Model with filename 'qwen2.5-0.5b-instruct-q4_k_m.gguf' not found in models.toml");
}

TEST_F(CatalogueTest, JsonFormsKeepKeyOrderAndNulls) {
  auto parakeet = *ModelConfigManager::get_transcription_model_by_filename("parakeet-tdt-0.6b-v3.onnx");
  // The dumped text is compared, so key order counts, and absent optionals must appear as null
  // instead of being dropped. The address is taken from the entry itself, so its value is not
  // checked here.
  const std::string expected =
      R"j({"name":"Parakeet TDT 0.6B V3 INT8","description":"Ultra-fast multilingual transcription (100+ languages)",)j"
      R"j("filename":"parakeet-tdt-0.6b-v3.onnx","download_url":")j" +
      parakeet.download_url +
      R"j(","size_mb":630,"model_type":"parakeet","encoder_url":null,"encoder_filename":null,"threads":null})j";
  EXPECT_EQ(models::to_json(parakeet).dump(), expected);
  EXPECT_EQ(models::to_json(*ModelConfigManager::get_by_filename("none")).dump(),
            R"j({"name":"None (Disabled)","description":"LLM processing disabled","filename":"none",)j"
            R"j("download_url":"","size_mb":0,"prompt_variant":""})j");
}

// The fixture has emptied the cache, so the first transcription load parses and logs, and the
// second is answered without a line. Language model entries are not cached in this way: two loads
// log twice.
TEST_F(CatalogueTest, TranscriptionEntriesAreParsedOncePerProcess) {
  testing_support::LogCapture logs;
  ASSERT_TRUE(ModelConfigManager::load_transcription_models());
  ASSERT_TRUE(ModelConfigManager::load_transcription_models());
  ASSERT_TRUE(ModelConfigManager::load_all());
  ASSERT_TRUE(ModelConfigManager::load_all());
  auto info = test_support::texts(logs, spdlog::level::info, kTarget);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Loading transcription model configs from embedded models.toml"), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Loaded 5 transcription model configurations"), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Loading model configs from embedded models.toml"), 2);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Loaded 4 model configurations"), 2);
}

TEST_F(CatalogueTest, ChangedTextsFailWithTheirMessages) {
  // A minimal valid table of each kind. Several cases join a broken table to the good one of the
  // other kind, which shows that an error in one does not fail the load of the other. This one has
  // no download_url, so a language model may leave that field out.
  const std::string good_llm = "[models.a]\nname='A'\ndescription='d'\nfilename='a.gguf'\nsize_mb=1\nprompt_variant=''\n";
  const std::string good_tr =
      "[transcription_models.t]\nname='T'\ndescription='d'\nfilename='t.bin'\ndownload_url='https://x/t.bin'\n"
      "size_mb=1\nmodel_type='whisper'\n";
  struct Case {
    std::string text;
    std::string llm_error;  // "" when load_all succeeds
    std::string transcription_error;
  };
  // The size cases lie just outside an unsigned 32-bit number: -1 is below zero, and 4294967296 is
  // one more than the largest value, 4294967295. Text that is not valid TOML fails both loads,
  // while a missing, mistyped or incomplete table fails only the load that reads it.
  const Case cases[] = {
      {"[models\nname = ", "Failed to parse models.toml: ", "Failed to parse models.toml: "},
      {good_tr, "Missing 'models' table in TOML", ""},
      {good_llm, "", "Missing 'transcription_models' table in TOML"},
      {"models = 3\ntranscription_models = 'x'\n", "Missing 'models' table in TOML",
       "Missing 'transcription_models' table in TOML"},
      {good_tr + "[models.b]\nname='B'\ndescription='d'\nfilename='b'\nprompt_variant=''\n",
       "Failed to parse model 'b': missing field `size_mb`", ""},
      {good_tr + "[models.b]\nname='B'\ndescription='d'\nfilename='b'\nsize_mb=-1\nprompt_variant=''\n",
       "Failed to parse model 'b': invalid value: integer `-1`, expected u32", ""},
      {good_tr + "[models.b]\nname='B'\ndescription='d'\nfilename='b'\nsize_mb=4294967296\nprompt_variant=''\n",
       "Failed to parse model 'b': invalid value: integer `4294967296`, expected u32", ""},
      {good_tr + "[models]\nb = 'text'\n", "Failed to parse model 'b': invalid type: string \"text\", expected struct ModelConfig", ""},
      {good_llm + "[transcription_models.z]\nname=1\n", "",
       "Failed to parse transcription model 'z': invalid type: integer `1`, expected a string"},
      {good_llm + good_tr + "[transcription_models.u]\nname='U'\ndescription='d'\nfilename='u'\n"
                            "download_url='https://x/u'\nsize_mb=1\nmodel_type='whisper'\nthreads='many'\n",
       "", "Failed to parse transcription model 'u': invalid type: string \"many\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Replacing the text also has to empty the cache, or a good transcription result from an
    // earlier case would be returned for this one.
    ModelConfigManager::override_catalogue_text_for_testing(c.text);
    auto llm = ModelConfigManager::load_all();
    auto tr = ModelConfigManager::load_transcription_models();
    if (c.llm_error.empty()) {
      EXPECT_TRUE(llm) << llm.error();
    } else {
      ASSERT_FALSE(llm);
      // Compared by prefix, because for text that is not valid TOML the parser's own detail
      // follows the message.
      EXPECT_TRUE(llm.error().starts_with(c.llm_error)) << llm.error();
    }
    if (c.transcription_error.empty()) {
      EXPECT_TRUE(tr) << tr.error();
    } else {
      ASSERT_FALSE(tr);
      EXPECT_TRUE(tr.error().starts_with(c.transcription_error)) << tr.error();
      // A failed load is not cached, and the lookups pass the load's error on unchanged.
      EXPECT_EQ(ModelConfigManager::get_transcription_model_by_filename("t.bin").error(), tr.error());
    }
  }
}

TEST_F(CatalogueTest, ParseErrorIsLoggedByTheLanguageModelLoadOnly) {
  ModelConfigManager::override_catalogue_text_for_testing("= broken");
  testing_support::LogCapture logs;
  EXPECT_FALSE(ModelConfigManager::load_all());
  EXPECT_FALSE(ModelConfigManager::load_transcription_models());
  auto errors = test_support::texts(logs, spdlog::level::err, kTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("TOML parse error: ")) << errors[0];
}

// An empty list is a successful load, yet it counts as an unfilled cache: the text is parsed on
// both calls, hence two log lines.
TEST_F(CatalogueTest, AnEmptyTranscriptionTableIsParsedAgainNextTime) {
  ModelConfigManager::override_catalogue_text_for_testing("[transcription_models]\n");
  testing_support::LogCapture logs;
  EXPECT_TRUE(ModelConfigManager::load_transcription_models()->empty());
  EXPECT_TRUE(ModelConfigManager::load_transcription_models()->empty());
  auto info = test_support::texts(logs, spdlog::level::info, kTarget);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Loading transcription model configs from embedded models.toml"), 2);
}

}  // namespace
