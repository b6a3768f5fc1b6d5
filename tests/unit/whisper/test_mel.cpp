/*
 * Checks log_mel_spectrogram against stored reference numbers and for two properties that need
 * none: 1 and 8 threads give the same result, and empty input gives padding alone. The reference
 * test walks the manifest, cuts the clip as the entry says, picks a model by its band count and
 * compares the values band by band.
 */
#include <regex>

#include "test_model_fixtures.hpp"
#include "whisper/mel.hpp"

namespace whisper {
namespace {

using namespace whisper::testing;

std::shared_ptr<const Model> model_with_bands(int n_mel) {
  auto m = Model::load(fixtures_dir() / (n_mel == 128 ? "models/micro-v3-f16.bin" : "models/micro-f16.bin"));
  // A load error becomes a null pointer, so callers must assert on the result before they
  // dereference it.
  return m ? *m : nullptr;
}

// The clip cut a manifest entry describes ("all samples" or "samples [a, b) of the clip").
std::vector<float> cut(const nlohmann::json& entry) {
  auto samples = read_wav(fixtures_dir() / entry["clip"].get<std::string>());
  std::smatch m;
  const std::string source = entry["source"];
  // A source that reads [16000, 48000) keeps 32000 samples from index 16000 on; without such a
  // range the whole clip stays.
  if (std::regex_search(source, m, std::regex(R"(\[(\d+), (\d+)\))")))
    samples = std::vector<float>(samples.begin() + std::stol(m[1]), samples.begin() + std::stol(m[2]));
  return samples;
}

TEST(LogMel, MatchesTheReferenceForEveryClipAndCut) {
  WHISPER_REQUIRE_FIXTURES();
  for (const auto& e : manifest()["mel"]) {
    SCOPED_TRACE(e["file"].get<std::string>());
    const auto samples = cut(e);
    ASSERT_EQ(samples.size(), e["samples"].get<size_t>());
    auto model = model_with_bands(e["n_mel"]);
    ASSERT_TRUE(model);
    const Mel mel = log_mel_spectrogram(*model, samples, 4);
    ASSERT_EQ(mel.n_mel, e["n_mel"]);
    ASSERT_EQ(mel.n_len, e["n_len"]);
    EXPECT_EQ(mel.n_len_org, e["n_len_org"]);
    // Values lie band after band: band b, frame f is at b * n_len + f.
    ASSERT_EQ(mel.data.size(), size_t(mel.n_mel) * size_t(mel.n_len));

    const auto want = read_floats(fixtures_dir() / e["file"].get<std::string>());
    const int stored = e["frames_stored"];
    ASSERT_EQ(want.size(), size_t(stored) * size_t(mel.n_mel));
    double worst = 0;
    for (int b = 0; b < mel.n_mel; ++b)
      for (int f = 0; f < stored; ++f)
        worst = std::max(worst, std::abs(double(mel.data[size_t(b) * mel.n_len + f]) - want[size_t(b) * stored + f]));
    EXPECT_LT(worst, 1e-4);
    const float floor = e["floor"];
    // Starts at the last stored frame, so that one must already hold the floor; the reference can
    // then leave out the later frames, which all equal it.
    for (int b = 0; b < mel.n_mel; ++b)
      for (int f = stored - 1; f < mel.n_len; ++f)
        ASSERT_NEAR(mel.data[size_t(b) * mel.n_len + f], floor, 1e-6) << "band " << b << " frame " << f;
  }
}

TEST(LogMel, ThreadCountDoesNotChangeTheResult) {
  WHISPER_REQUIRE_FIXTURES();
  auto model = model_with_bands(80);
  ASSERT_TRUE(model);
  const auto samples = read_wav(fixtures_dir() / "audio/jfk-3s.wav");
  const Mel one = log_mel_spectrogram(*model, samples, 1);
  const Mel eight = log_mel_spectrogram(*model, samples, 8);
  EXPECT_EQ(one.data, eight.data);
}

TEST(LogMel, EmptyInputIsAllPadding) {
  WHISPER_REQUIRE_FIXTURES();
  auto model = model_with_bands(80);
  ASSERT_TRUE(model);
  const Mel mel = log_mel_spectrogram(*model, {}, 2);
  EXPECT_EQ(mel.n_len, 3000);
  EXPECT_EQ(mel.n_len_org, 0);
  for (float v : mel.data) ASSERT_EQ(v, -1.5f);
}

}  // namespace
}  // namespace whisper
