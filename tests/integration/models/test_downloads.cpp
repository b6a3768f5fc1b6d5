#include <gtest/gtest.h>

#include <future>

#include "https_server.hpp"
#include "models/catalogue.hpp"
#include "models/downloader.hpp"
#include "support/log_texts.hpp"
#include "tests/support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace fs = std::filesystem;
using models::ModelInfo;
using testing_support::read_file;
using testing_support::write_file;

namespace {

constexpr const char* kTarget = "app_lib::models::downloader";

std::string pattern_bytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return out;
}

std::string encoder_zip(const std::string& folder) {
  return test_zip::make_zip({test_zip::folder(folder + "/"),
                             {folder + "/weights/weight.bin", pattern_bytes(100'000), test_zip::zstd},
                             {folder + "/model.mil", "program", test_zip::deflate}});
}

// Files served from `served`, downloaded into `models_dir`.
class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::ModelConfigManager::override_catalogue_text_for_testing(std::nullopt);
    fs::create_directories(served);
    server = std::make_unique<test_support::HttpsServer>(served);
    downloader = models::ModelDownloader::create_in(models_dir).value();
    downloader->set_download_settings({.total_timeout_s = 30,
                                       .connect_timeout_s = 5,
                                       .keepalive_idle_s = 60,
                                       .ca_file = test_support::HttpsServer::certificate().cert.string()});
    use_mode("len");
  }

  void use_mode(const std::string& mode) { downloader->set_base_url(server->base(mode)); }

  ModelInfo catalogue_row(const std::string& file_name) {
    for (const auto& row : downloader->get_available_models())
      if (row.file_name == file_name) return row;
    ADD_FAILURE() << "no row " << file_name;
    return {};
  }

  // A model the catalogue does not know: no encoder step follows it.
  ModelInfo plain_model(uint64_t size) { return {"plain.gguf", "https://hub.invalid/repo/plain.gguf", "test", size}; }

  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(models_dir))
      if (entry.path().filename().string().find(".tmp") != std::string::npos) out.push_back(entry.path().filename());
    return out;
  }

  testing_support::TempDir home;
  fs::path served = home / "served";
  fs::path models_dir = home / "models";
  std::unique_ptr<test_support::HttpsServer> server;
  std::shared_ptr<models::ModelDownloader> downloader;
};

TEST_F(DownloadsTest, DownloadsAModelThenUnpacksItsEncoder) {
  const std::string model = pattern_bytes(1'000'000);
  write_file(served / "ggml-base.bin", model);
  write_file(served / "ggml-base-encoder.mlmodelc.zip", encoder_zip("ggml-base-encoder.mlmodelc"));
  testing_support::LogCapture logs;

  auto path = downloader->download_model(catalogue_row("ggml-base.bin"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, models_dir / "ggml-base.bin");
  EXPECT_EQ(read_file(*path), model);
  EXPECT_EQ(read_file(models_dir / "ggml-base-encoder.mlmodelc/weights/weight.bin"), pattern_bytes(100'000));
  EXPECT_TRUE(downloader->is_model_downloaded("ggml-base.bin"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(server->requests(),
            (std::vector<std::string>{"/len/ggml-base.bin", "/len/ggml-base-encoder.mlmodelc.zip"}));
  auto info = test_support::texts(logs, spdlog::level::info, kTarget);
  // The declared length, not the catalogue's size, is what the count is measured against.
  EXPECT_EQ(info, (std::vector<std::string>{"Starting download of model: ggml-base.bin",
                                            "Downloaded 1000000/1000000 bytes (100.0%)",
                                            "Successfully downloaded model: ggml-base.bin",
                                            "Downloading CoreML encoder: ggml-base-encoder.mlmodelc",
                                            "Extracting CoreML encoder...",
                                            "✓ CoreML encoder downloaded: ggml-base-encoder.mlmodelc"}));

  // Everything present: nothing is fetched.
  testing_support::LogCapture again;
  ASSERT_TRUE(downloader->download_model(catalogue_row("ggml-base.bin")));
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(test_support::texts(again, spdlog::level::info, kTarget),
            (std::vector<std::string>{"Model ggml-base.bin already exists, skipping download",
                                      "CoreML encoder ggml-base-encoder.mlmodelc already exists"}));
}

TEST_F(DownloadsTest, APresentModelWithoutItsEncoderFetchesOnlyTheEncoder) {
  write_file(models_dir / "ggml-small.bin", "already here");
  write_file(served / "ggml-small-encoder.mlmodelc.zip", encoder_zip("ggml-small-encoder.mlmodelc"));
  EXPECT_FALSE(downloader->is_model_downloaded("ggml-small.bin"));
  ASSERT_TRUE(downloader->download_model(catalogue_row("ggml-small.bin")));
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/len/ggml-small-encoder.mlmodelc.zip"});
  EXPECT_EQ(read_file(models_dir / "ggml-small.bin"), "already here");
  EXPECT_TRUE(downloader->is_model_downloaded("ggml-small.bin"));
}

TEST_F(DownloadsTest, BodyDeliveries) {
  struct Case {
    const char* mode;
    size_t served_bytes;  // SIZE_MAX: nothing served
    uint64_t row_size;
    std::string error;  // "" for success; a trailing '*' matches a prefix
    bool body_started = false;  // a failure after the body began leaves its ".tmp" file
  };
  const Case cases[] = {
      {"len", 300'000, 1, ""},
      {"len", 0, 5000, ""},  // a declared length of 0 makes an empty model
      {"chunked", 300'000, 300'000, ""},
      {"nolen", 6000, 5000, ""},  // longer than the row says: fine
      {"nolen", 1000, 5000, "Download incomplete: got 1000 of 5000 bytes (20.0%)", true},
      {"chunked", 2000, 8000, "Download incomplete: got 2000 of 8000 bytes (25.0%)", true},
      {"abort", 400'000, 1, "Failed to read chunk at *", true},
      {"len", SIZE_MAX, 1, "Failed to download model: HTTP 404 Not Found"},
      {"tohttp", 1000, 1000, "Failed to send request"},
      {"tohttps", 1000, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.served_bytes));
    fs::remove_all(models_dir);
    fs::create_directories(models_dir);
    fs::remove(served / "plain.gguf");
    if (c.served_bytes != SIZE_MAX) write_file(served / "plain.gguf", pattern_bytes(c.served_bytes));
    use_mode(c.mode);
    auto got = downloader->download_model(plain_model(c.row_size));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(read_file(models_dir / "plain.gguf"), pattern_bytes(c.served_bytes));
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(got);
    if (c.error.ends_with('*'))
      EXPECT_TRUE(got.error().starts_with(c.error.substr(0, c.error.size() - 1))) << got.error();
    else
      EXPECT_EQ(got.error(), c.error);
    // Whatever went wrong, nothing sits under the model's name.
    EXPECT_FALSE(fs::exists(models_dir / "plain.gguf"));
    EXPECT_EQ(fs::exists(models_dir / "plain.gguf.tmp"), c.body_started);
    EXPECT_FALSE(downloader->is_model_downloaded("plain.gguf"));
  }
}

TEST_F(DownloadsTest, UnreachableOrUntrustedServersFailToSend) {
  write_file(served / "plain.gguf", "x");
  downloader->set_download_settings({.total_timeout_s = 10, .connect_timeout_s = 5});  // system trust only
  EXPECT_EQ(downloader->download_model(plain_model(1)).error(), "Failed to send request");
  downloader->set_base_url("https://127.0.0.1:1/len");
  EXPECT_EQ(downloader->download_model(plain_model(1)).error(), "Failed to send request");
  EXPECT_FALSE(fs::exists(models_dir / "plain.gguf.tmp"));
}

TEST_F(DownloadsTest, TheSameModelRequestedTwiceAtOnceIsFetchedOnce) {
  const std::string model = pattern_bytes(600'000);  // about 0.7 s in the slow mode
  write_file(served / "plain.gguf", model);
  use_mode("slow");
  auto first = std::async(std::launch::async, [&] { return downloader->download_model(plain_model(model.size())); });
  auto second = std::async(std::launch::async, [&] { return downloader->download_model(plain_model(model.size())); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(read_file(models_dir / "plain.gguf"), model);
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/slow/plain.gguf"});
}

TEST_F(DownloadsTest, EncoderFailuresKeepTheModelAndLeaveNoEncoder) {
  write_file(served / "ggml-base.bin", "model bytes");
  struct Case {
    std::string archive;  // "" : not served
    std::string error;
  };
  const Case cases[] = {
      {"", "Failed to download CoreML encoder: HTTP 404 Not Found"},
      {"not a zip archive, just text", "Failed to read zip archive"},
      {test_zip::make_zip({{"ggml-base-encoder.mlmodelc/ok.bin", "fine"}, {"../escaped.bin", "x"}}),
       "Failed to extract CoreML encoder"},
      {test_zip::make_zip({test_zip::link("ggml-base-encoder.mlmodelc", "/tmp")}), "Failed to extract CoreML encoder"},
      {test_zip::make_zip({{"other-folder/ok.bin", "fine"}}), "Failed to extract CoreML encoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(served / "ggml-base-encoder.mlmodelc.zip");
    if (!c.archive.empty()) write_file(served / "ggml-base-encoder.mlmodelc.zip", c.archive);
    EXPECT_EQ(downloader->download_model(catalogue_row("ggml-base.bin")).error(), c.error);
    EXPECT_EQ(read_file(models_dir / "ggml-base.bin"), "model bytes");
    EXPECT_FALSE(fs::exists(fs::symlink_status(models_dir / "ggml-base-encoder.mlmodelc")));
    EXPECT_FALSE(fs::exists(models_dir / "ggml-base-encoder.mlmodelc.extract.tmp"));
    EXPECT_FALSE(fs::exists(home / "escaped.bin"));
    EXPECT_FALSE(fs::exists(models_dir / "escaped.bin"));
    EXPECT_FALSE(downloader->is_model_downloaded("ggml-base.bin"));
  }
  // A good archive on the next attempt completes the model; the model bytes are not fetched again.
  write_file(served / "ggml-base-encoder.mlmodelc.zip", encoder_zip("ggml-base-encoder.mlmodelc"));
  ASSERT_TRUE(downloader->download_model(catalogue_row("ggml-base.bin")));
  EXPECT_TRUE(downloader->is_model_downloaded("ggml-base.bin"));
  const auto requests = server->requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/len/ggml-base.bin"), 1);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DownloadsTest, AParakeetArchiveIsStoredUnchangedUnderItsModelName) {
  const std::string archive = pattern_bytes(50'000);
  write_file(served / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2", archive);
  auto path = downloader->download_model(catalogue_row("parakeet-tdt-0.6b-v2.onnx"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_file(models_dir / "parakeet-tdt-0.6b-v2.onnx"), archive);
  EXPECT_EQ(server->requests(),
            std::vector<std::string>{"/len/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2"});
}

}  // namespace
