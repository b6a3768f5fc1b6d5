/*
 * Runs the model downloader against a local HTTPS server and checks the returned path or error
 * text, the files on disk, the requests the server saw and some of the log lines. Each test puts
 * files into the served directory, picks a server behaviour through the mode in the base URL, and
 * calls download_model on a catalogue row or on a made-up model. The server and its request log
 * last for the whole test, while use_mode and use_settings replace just the downloader, so request
 * counts add up across several downloads. Catalogue and encoder overrides are global state, set in
 * SetUp and reset in TearDown.
 */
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

// Repeatable contents that show up lost or shifted blocks. The i / 251 term breaks the 256-byte
// period that i * 31 alone would have: byte 0 is 0, while byte 256 is (7936 + 1) & 0xff = 1.
std::string pattern_bytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return out;
}

// A file of `size` bytes that starts as a model of the kind does.
std::string whisper_file(size_t size) { return "lmgg" + pattern_bytes(size - 4); }
// The size includes the four leading letters, so gguf_file(10) is GGUF and six pattern bytes. In
// both helpers a size below 4 would wrap around in the subtraction.
std::string gguf_file(size_t size) { return "GGUF" + pattern_bytes(size - 4); }

// The catalogue's entries that the tests download, listed at 1 MB so that their test files
// stay small: a body is accepted from half the listed size.
constexpr const char* kSmallCatalogue = R"toml(
[transcription_models.whisper-base]
name = "Whisper Base (CoreML)"
description = "Good balance of speed and accuracy"
filename = "ggml-base.bin"
download_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin"
size_mb = 1
model_type = "whisper"
encoder_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base-encoder.mlmodelc.zip"
encoder_filename = "ggml-base-encoder.mlmodelc"

[transcription_models.whisper-small]
name = "Whisper Small (CoreML)"
description = "Better accuracy than base"
filename = "ggml-small.bin"
download_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin"
size_mb = 1
model_type = "whisper"
encoder_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small-encoder.mlmodelc.zip"
encoder_filename = "ggml-small-encoder.mlmodelc"

[transcription_models.parakeet-v2]
name = "Parakeet TDT 0.6B V2 INT8"
description = "Ultra-fast English transcription"
filename = "parakeet-tdt-0.6b-v2.onnx"
download_url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2"
size_mb = 1
model_type = "parakeet"

[models.none]
name = "None (Disabled)"
description = "LLM processing disabled"
filename = "none"
size_mb = 0
prompt_variant = ""
)toml";

// The folder must carry the encoder's name from the catalogue, since an archive with another top
// folder is refused (see EncoderFailuresKeepTheModelAndLeaveNoEncoder). The two files use
// different compression methods, so unpacking has to handle both zstd and deflate.
std::string encoder_zip(const std::string& folder) {
  return test_zip::make_zip({test_zip::folder(folder + "/"),
                             {folder + "/weights/weight.bin", pattern_bytes(100'000), test_zip::zstd},
                             {folder + "/model.mil", "program", test_zip::deflate}});
}

// Files served from `served`, downloaded into `models_dir`.
class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the downloader is made and before a test reads rows from it, so that the rows
    // carry the small sizes.
    models::ModelConfigManager::override_catalogue_text_for_testing(kSmallCatalogue);
    // The encoder steps as on macOS; LinuxFetchesTheModelFileAlone turns them off.
    models::override_coreml_encoder_for_testing(true);
    // The order matters from here: the server is given an existing directory, and use_mode needs
    // the server's port to build the base URL.
    fs::create_directories(served);
    server = std::make_unique<test_support::HttpsServer>(served);
    use_mode("len");
  }
  void TearDown() override {
    // Both overrides outlive the fixture object, so they are cleared here to keep them from
    // reaching later tests in the same process.
    models::ModelConfigManager::override_catalogue_text_for_testing(std::nullopt);
    models::override_coreml_encoder_for_testing(std::nullopt);
  }

  // The base URL redirects requests to the local server: a catalogue address ending in
  // ggml-base.bin is logged there as /len/ggml-base.bin. The CA file makes the self-signed
  // certificate acceptable to the client.
  models::DownloadSettings settings_for(const std::string& mode) {
    return {.total_timeout_s = 30,
            .connect_timeout_s = 5,
            .keepalive_idle_s = 60,
            .ca_file = test_support::HttpsServer::certificate().cert.string(),
            .base_url = server->base(mode)};
  }
  void use_mode(const std::string& mode) { use_settings(settings_for(mode)); }
  // Swaps in a new downloader over the same models_dir. Files already downloaded stay, and so does
  // the server's request log. A failed creation throws from value() and fails the test.
  void use_settings(models::DownloadSettings settings) {
    downloader = models::ModelDownloader::create_in(models_dir, std::move(settings)).value();
  }

  ModelInfo catalogue_row(const std::string& file_name) {
    for (const auto& row : downloader->get_available_models())
      if (row.file_name == file_name) return row;
    // A fatal assertion needs a function returning void, so this records the failure and hands
    // back an empty row.
    ADD_FAILURE() << "no row " << file_name;
    return {};
  }

  // A model the catalogue does not know: no encoder step follows it.
  ModelInfo plain_model(uint64_t size) { return {"plain.gguf", "https://hub.invalid/repo/plain.gguf", "test", size}; }

  // Looks for .tmp anywhere in the name, which covers the model's, the archive's and the
  // extraction folder's temporary names. It lists the top level alone, and models_dir must exist
  // or the iterator throws.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(models_dir))
      if (entry.path().filename().string().find(".tmp") != std::string::npos) out.push_back(entry.path().filename());
    return out;
  }

  // Declared first because the two paths below are built from it. Members are destroyed in reverse
  // order, so the downloader goes and the server is stopped before the directory they use is
  // removed.
  testing_support::TempDir home;
  fs::path served = home / "served";
  fs::path models_dir = home / "models";
  std::unique_ptr<test_support::HttpsServer> server;
  std::shared_ptr<models::ModelDownloader> downloader;
};

TEST_F(DownloadsTest, LinuxFetchesTheModelFileAlone) {
  // Clears the value SetUp forced, which leaves the choice to the platform the test runs on.
  models::override_coreml_encoder_for_testing(std::nullopt);
  const std::string model = whisper_file(1'000'000);
  write_file(served / "ggml-base.bin", model);
  // The archive is on offer, so the missing encoder below shows that it was not asked for, rather
  // than that a request for it failed.
  write_file(served / "ggml-base-encoder.mlmodelc.zip", encoder_zip("ggml-base-encoder.mlmodelc"));
  ASSERT_TRUE(downloader->download_model(catalogue_row("ggml-base.bin")));
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/len/ggml-base.bin"});
  EXPECT_FALSE(fs::exists(models_dir / "ggml-base-encoder.mlmodelc"));
  EXPECT_TRUE(downloader->is_model_downloaded("ggml-base.bin"));
}

TEST_F(DownloadsTest, DownloadsAModelThenUnpacksItsEncoder) {
  const std::string model = whisper_file(1'000'000);
  write_file(served / "ggml-base.bin", model);
  write_file(served / "ggml-base-encoder.mlmodelc.zip", encoder_zip("ggml-base-encoder.mlmodelc"));
  // Capturing starts after SetUp, so the exact list compared below holds just the messages of this
  // download.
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
  // The log is cumulative: the two requests of the first download are still there and the second
  // call added none.
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(test_support::texts(again, spdlog::level::info, kTarget),
            (std::vector<std::string>{"Model ggml-base.bin already exists, skipping download",
                                      "CoreML encoder ggml-base-encoder.mlmodelc already exists"}));
}

TEST_F(DownloadsTest, APresentModelWithoutItsEncoderFetchesOnlyTheEncoder) {
  write_file(models_dir / "ggml-small.bin", "already here");  // present: not looked at
  write_file(served / "ggml-small-encoder.mlmodelc.zip", encoder_zip("ggml-small-encoder.mlmodelc"));
  // The model file exists, yet the answer is no: a model with an encoder counts as downloaded when
  // both parts are in place. The same question after the download gives yes.
  EXPECT_FALSE(downloader->is_model_downloaded("ggml-small.bin"));
  ASSERT_TRUE(downloader->download_model(catalogue_row("ggml-small.bin")));
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/len/ggml-small-encoder.mlmodelc.zip"});
  EXPECT_EQ(read_file(models_dir / "ggml-small.bin"), "already here");
  EXPECT_TRUE(downloader->is_model_downloaded("ggml-small.bin"));
}

// Runs one table of server behaviours against the made-up model plain.gguf. Each row gives the
// mode, the body, the size the model is listed at and the expected outcome; listed and served
// sizes differ on purpose to probe the limits on either side.
TEST_F(DownloadsTest, BodyDeliveries) {
  struct Case {
    const char* mode;
    std::optional<std::string> served;  // nullopt: nothing served
    uint64_t row_size;
    std::string error;  // "" for success; a trailing '*' matches a prefix
  };
  // The lower limit is half the listed size: 2600 bytes pass for a listing of 5000 because half is
  // 2500, while 1000 of 5000 and 2000 of 8000 fall short. The upper limit for a listing of 1000000
  // is 18777216 bytes, which the 20000000-byte body exceeds. A short body is called incomplete
  // where no length was declared and too small where it matched its declared length.
  const Case cases[] = {
      {"len", gguf_file(300'000), 1, ""},
      {"chunked", gguf_file(300'000), 300'000, ""},
      {"nolen", gguf_file(6000), 5000, ""},  // longer than the row says: fine
      {"len", gguf_file(2600), 5000, ""},    // a little short of the row, as the real files can be
      {"nolen", gguf_file(1000), 5000, "Download incomplete: got 1000 of 5000 bytes (20.0%)"},
      {"chunked", gguf_file(2000), 8000, "Download incomplete: got 2000 of 8000 bytes (25.0%)"},
      {"abort", gguf_file(400'000), 1, "Failed to read chunk at *"},
      // Bodies far over the listing: refused when announced, cut off when endless.
      {"endless", gguf_file(300'000), 1'000'000, "Download too large: more than 18777216 bytes of a model listed at 1000000 bytes"},
      {"len", gguf_file(20'000'000), 1'000'000, "Download too large: more than 18777216 bytes of a model listed at 1000000 bytes"},
      // A complete body that cannot be the model.
      {"len", "", 5000, "Download too small: got 0 bytes of a model listed at 5000 bytes"},
      {"len", gguf_file(10), 1'000'000, "Download too small: got 10 bytes of a model listed at 1000000 bytes"},
      {"len", pattern_bytes(300'000), 1, "Downloaded file is not a GGUF model"},
      {"len", "<html>Not found</html>", 1, "Downloaded file is not a GGUF model"},
      // Refused statuses, named with their reason phrase.
      {"len", std::nullopt, 1, "Failed to download model: HTTP 404 Not Found"},
      {"status418", gguf_file(10), 1, "Failed to download model: HTTP 418 I'm a teapot"},
      {"status503", gguf_file(10), 1, "Failed to download model: HTTP 503 Service Unavailable"},
      {"status599", gguf_file(10), 1, "Failed to download model: HTTP 599 Custom Reason"},
      {"tohttp", gguf_file(1000), 1000, "Failed to send request: Protocol \"http\" not supported*"},
      {"tohttps", gguf_file(1000), 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.served ? c.served->size() : 0));
    // Every row uses the same file name, so a model left by an earlier success would count as
    // present and the download would be skipped. Both the stored and the served copy are therefore
    // cleared first; removing a file that does not exist is no error.
    fs::remove_all(models_dir);
    fs::create_directories(models_dir);
    fs::remove(served / "plain.gguf");
    if (c.served) write_file(served / "plain.gguf", *c.served);
    use_mode(c.mode);
    auto got = downloader->download_model(plain_model(c.row_size));
    // Whatever happened, no temporary file is left.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(read_file(models_dir / "plain.gguf"), *c.served);
      continue;
    }
    ASSERT_FALSE(got);
    // Rows ending in a star have a tail that is not compared, such as the byte count reached when
    // the connection broke. The star itself is cut off before the comparison.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(got.error().starts_with(c.error.substr(0, c.error.size() - 1))) << got.error();
    else
      EXPECT_EQ(got.error(), c.error);
    // Nothing sits under the model's name.
    EXPECT_FALSE(fs::exists(models_dir / "plain.gguf"));
    EXPECT_FALSE(downloader->is_model_downloaded("plain.gguf"));
  }
}

// Feeds each kind first a body with the wrong opening bytes and then a right one. The bad bodies
// are long enough for the 1 MB listing, so it is the opening that gets them refused, and a GGUF
// file is refused where a Whisper model is due.
TEST_F(DownloadsTest, EachModelMustStartAsItsKindDoes) {
  // The encoder is present, so only the model file is fetched.
  fs::create_directories(models_dir / "ggml-base-encoder.mlmodelc");
  // The served name is the last part of the download URL and the file name is what the model is
  // stored as. They differ for Parakeet, whose archive is kept under an .onnx name.
  struct Case {
    const char* file_name;
    const char* served_name;
    std::string good, bad;
    const char* error;
  };
  const Case cases[] = {
      {"ggml-base.bin", "ggml-base.bin", whisper_file(600'000), gguf_file(600'000),
       "Downloaded file is not a Whisper model"},
      {"parakeet-tdt-0.6b-v2.onnx", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2", "BZh9" + pattern_bytes(600'000),
       whisper_file(600'000), "Downloaded file is not a bzip2 archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    write_file(served / c.served_name, c.bad);
    EXPECT_EQ(downloader->download_model(catalogue_row(c.file_name)).error(), c.error);
    EXPECT_FALSE(fs::exists(models_dir / c.file_name));
    // The second attempt reaches the server just because the first left nothing under the model's
    // name; a leftover file would count as present and be kept.
    write_file(served / c.served_name, c.good);
    ASSERT_TRUE(downloader->download_model(catalogue_row(c.file_name)));
    EXPECT_EQ(read_file(models_dir / c.file_name), c.good);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(DownloadsTest, AStalledServerEndsTheDownload) {
  write_file(served / "plain.gguf", gguf_file(16'000));  // a quarter arrives, then nothing
  auto settings = settings_for("stall");
  // The program gives up after 60 s under 1 KiB/s; curl measures the speed over a few
  // seconds, so a higher floor here notices the stall sooner.
  settings.low_speed_bytes_per_s = 64 * 1024;
  // Speed has to stay under the floor for this many seconds before the transfer is given up, which
  // keeps the test well short of the 30 s total limit.
  settings.low_speed_time_s = 2;
  use_settings(settings);
  auto got = downloader->download_model(plain_model(16'000));
  ASSERT_FALSE(got);
  // A quarter of 16000 is 4000 bytes, hence 25.0%.
  EXPECT_EQ(got.error(), "Failed to read chunk at 4000 bytes (25.0% complete)");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(models_dir / "plain.gguf"));
}

TEST_F(DownloadsTest, UnreachableOrUntrustedServersFailToSend) {
  write_file(served / "plain.gguf", gguf_file(100));
  auto settings = settings_for("len");
  // The test certificate is signed by itself and is in no system store, so the TLS handshake fails
  // before a request is sent.
  settings.ca_file.clear();  // system trust only
  use_settings(settings);
  // The user is told the cause, and the log keeps it.
  testing_support::LogCapture logs;
  EXPECT_EQ(downloader->download_model(plain_model(1)).error(),
            "Failed to send request: SSL certificate problem: self-signed certificate");
  EXPECT_TRUE(logs.contains("Failed to send request: SSL certificate problem: self-signed certificate for plain.gguf"));
  // Nothing is expected to listen on port 1, so the connection itself fails. The comparison is by
  // prefix because curl's message goes on after the port.
  settings.base_url = "https://127.0.0.1:1/len";
  use_settings(settings);
  EXPECT_TRUE(downloader->download_model(plain_model(1)).error().starts_with(
      "Failed to send request: Failed to connect to 127.0.0.1 port 1"));
  EXPECT_FALSE(fs::exists(models_dir / "plain.gguf.tmp"));
}

// Plants a symbolic link at each of the three temporary names and checks that the download
// replaces the links instead of following them.
TEST_F(DownloadsTest, LinksPlantedAtTheTemporaryNamesAreNotWrittenThrough) {
  write_file(home / "victim", "keep");
  write_file(served / "ggml-base.bin", whisper_file(600'000));
  write_file(served / "ggml-base-encoder.mlmodelc.zip", encoder_zip("ggml-base-encoder.mlmodelc"));
  // Each link would betray a different mistake. Writing through the first would overwrite an
  // existing file, opening the second would create its missing target, and unpacking through the
  // third would put the encoder folder into home.
  fs::create_symlink(home / "victim", models_dir / "ggml-base.bin.tmp");
  fs::create_symlink(home / "created-through-link", models_dir / "ggml-base-encoder.mlmodelc.zip.tmp");
  fs::create_symlink(home.path(), models_dir / "ggml-base-encoder.mlmodelc.extract.tmp");

  auto path = downloader->download_model(catalogue_row("ggml-base.bin"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_file(models_dir / "ggml-base.bin"), whisper_file(600'000));
  // symlink_status does not follow links, so this demands a real directory and would fail had the
  // planted link been moved into place.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(models_dir / "ggml-base-encoder.mlmodelc")));
  EXPECT_EQ(read_file(home / "victim"), "keep");
  EXPECT_FALSE(fs::exists(home / "created-through-link"));
  EXPECT_FALSE(fs::exists(home / "ggml-base-encoder.mlmodelc"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DownloadsTest, TheSameModelRequestedTwiceAtOnceIsFetchedOnce) {
  const std::string model = gguf_file(600'000);  // about 0.7 s in the slow mode
  write_file(served / "plain.gguf", model);
  use_mode("slow");
  // The async policy gives each call its own thread, and the slow mode keeps the first transfer
  // running while the second call arrives. A second call that started late would find the file
  // present, so one request is the right count either way.
  auto first = std::async(std::launch::async, [&] { return downloader->download_model(plain_model(model.size())); });
  auto second = std::async(std::launch::async, [&] { return downloader->download_model(plain_model(model.size())); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(read_file(models_dir / "plain.gguf"), model);
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/slow/plain.gguf"});
}

TEST_F(DownloadsTest, AFailedDownloadReleasesItsModelForTheNextRequest) {
  // Both requests share the one failure; the next request fetches afresh and succeeds.
  write_file(served / "plain.gguf", pattern_bytes(600'000));
  // Here the overlap is essential: a second call that began after the first had failed would fetch
  // again and raise the count below to 2. The slow transfer of 600000 bytes leaves time for both
  // calls to meet.
  use_mode("slow");
  auto first = std::async(std::launch::async, [&] { return downloader->download_model(plain_model(600'000)); });
  auto second = std::async(std::launch::async, [&] { return downloader->download_model(plain_model(600'000)); });
  EXPECT_EQ(first.get().error(), "Downloaded file is not a GGUF model");
  EXPECT_EQ(second.get().error(), "Downloaded file is not a GGUF model");
  EXPECT_EQ(server->requests().size(), 1u);

  write_file(served / "plain.gguf", gguf_file(600'000));
  auto third = downloader->download_model(plain_model(600'000));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(read_file(models_dir / "plain.gguf"), gguf_file(600'000));
  // One request for the shared failure plus one for the fresh attempt.
  EXPECT_EQ(server->requests().size(), 2u);
}

// Tries a series of unusable encoder archives against one good model. The first round stores the
// model; later rounds find it present and retry the encoder alone.
TEST_F(DownloadsTest, EncoderFailuresKeepTheModelAndLeaveNoEncoder) {
  const std::string model = whisper_file(600'000);
  write_file(served / "ggml-base.bin", model);
  struct Case {
    std::string archive;  // "" : not served
    std::string error;
  };
  // In order: no archive, a file that is no zip, a good entry followed by one that climbs out of
  // the folder, a link in place of the encoder folder, and a folder of another name. The third
  // shows that one bad entry rejects the whole archive, since ok.bin must not remain as a partial
  // encoder.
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
    EXPECT_EQ(read_file(models_dir / "ggml-base.bin"), model);
    // Checked without following links, so that even a dangling link under the encoder's name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(models_dir / "ggml-base-encoder.mlmodelc")));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // An entry starting with ../ would land in models_dir if resolved from a folder inside it, and
    // in home if resolved from models_dir, so both places are checked.
    EXPECT_FALSE(fs::exists(home / "escaped.bin"));
    EXPECT_FALSE(fs::exists(models_dir / "escaped.bin"));
    EXPECT_FALSE(downloader->is_model_downloaded("ggml-base.bin"));
  }
  // A good archive on the next attempt completes the model; the model bytes are not fetched again.
  write_file(served / "ggml-base-encoder.mlmodelc.zip", encoder_zip("ggml-base-encoder.mlmodelc"));
  ASSERT_TRUE(downloader->download_model(catalogue_row("ggml-base.bin")));
  EXPECT_TRUE(downloader->is_model_downloaded("ggml-base.bin"));
  const auto requests = server->requests();
  // Six calls were made in all, five failing and one succeeding, with a single request for the
  // model file.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/len/ggml-base.bin"), 1);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DownloadsTest, AParakeetArchiveIsStoredUnchangedUnderItsModelName) {
  // Only the opening resembles bzip2 and the rest is pattern bytes, so the download can succeed
  // just because the archive is stored without being unpacked. All 600004 bytes must come back the
  // same.
  const std::string archive = "BZh9" + pattern_bytes(600'000);
  write_file(served / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2", archive);
  auto path = downloader->download_model(catalogue_row("parakeet-tdt-0.6b-v2.onnx"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_file(models_dir / "parakeet-tdt-0.6b-v2.onnx"), archive);
  EXPECT_EQ(server->requests(),
            std::vector<std::string>{"/len/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2"});
}

}  // namespace
