#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <span>

#include "audio/file_decoder.hpp"
#include "audio/processor.hpp"
#include "audio/resampler.hpp"

namespace audio {
namespace {

std::vector<float> tone(double freq, uint32_t rate, size_t n, double amplitude = 0.8) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / rate));
  return out;
}

// Largest difference from the ideal tone at the output rate, away from the two edges.
double interior_error(const std::vector<float>& out, double freq, uint32_t rate, double amplitude) {
  const size_t margin = rate / 100;  // 10 ms
  double worst = 0.0;
  for (size_t i = margin; i + margin < out.size(); ++i) {
    const double ideal = amplitude * std::sin(2.0 * std::numbers::pi * freq * i / rate);
    worst = std::max(worst, std::abs(out[i] - ideal));
  }
  return worst;
}

double rms(const std::vector<float>& v, size_t margin) {
  double sum = 0.0;
  size_t n = 0;
  for (size_t i = margin; i + margin < v.size(); ++i, ++n) sum += double(v[i]) * v[i];
  return std::sqrt(sum / std::max<size_t>(n, 1));
}

TEST(Resampler, PreservesFrequencyAmplitudeAndTiming) {
  struct Case {
    uint32_t from, to;
    double freq;
    size_t n;
  };
  // Speech-band tones; whole seconds and a ragged length; down and up.
  for (const Case& c : {Case{48000, 16000, 1000.0, 48000}, Case{44100, 16000, 1000.0, 44100},
                        Case{48000, 16000, 440.0, 48001}, Case{16000, 48000, 1000.0, 16000},
                        Case{8000, 16000, 440.0, 8000}, Case{22050, 16000, 3000.0, 22050}}) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " Hz, " << c.freq << " Hz tone");
    auto out = AudioProcessor::resample_audio(tone(c.freq, c.from, c.n), c.from, c.to);
    ASSERT_TRUE(out.has_value()) << out.error();
    const size_t expected_len = (uint64_t(c.n) * c.to + c.from - 1) / c.from;
    EXPECT_EQ(out->size(), expected_len);
    // The ideal tone (same frequency, amplitude and phase) is matched closely: no delay, no
    // gain change, no shift in pitch.
    EXPECT_LT(interior_error(*out, c.freq, c.to, 0.8), 0.02);
  }
}

double gain_db(double freq, uint32_t from, uint32_t to) {
  auto out = AudioProcessor::resample_audio(tone(freq, from, from, 1.0), from, to);
  return 20.0 * std::log10(rms(*out, to / 100) * std::sqrt(2.0));
}

TEST(Resampler, FrequencyResponseOfTheSixteenTapFilter) {
  // 16 taps at the input rate make a gentle filter: flat through the speech band, rolling off
  // towards the output Nyquist frequency, and tones that cannot exist at 16 kHz (they would
  // alias to 4 and 1 kHz) strongly reduced.
  EXPECT_NEAR(gain_db(1000.0, 48000, 16000), 0.0, 0.2);
  EXPECT_NEAR(gain_db(3000.0, 48000, 16000), -0.7, 0.3);
  EXPECT_LT(gain_db(6000.0, 48000, 16000), -2.0);
  EXPECT_LT(gain_db(12000.0, 48000, 16000), -15.0);
  EXPECT_LT(gain_db(15000.0, 48000, 16000), -28.0);
  EXPECT_LT(gain_db(12000.0, 44100, 16000), -15.0);
}

TEST(Resampler, FilePathTapsUseTheSquaredBlackmanHarrisWindow) {
  // Reference taps for 48 kHz -> 16 kHz (cutoff 0.95 × 16/48), normalised per phase. Computed
  // independently with SciPy 1.10: w = scipy.signal.windows.blackmanharris(M, sym=False) ** 2
  // (M = 256 samples the window at the taps of phase 0, M = 512 at odd points those of phase 128),
  // times numpy.sinc(cutoff × d) for the tap's distance d = phase/256 + 127 − k, divided by the
  // phase's sum. The squared Blackman window differs from these by 16 % to 220 % away from the centre.
  struct Tap {
    int phase, k;
    double want;
  };
  auto r = SincResampler::create(16000.0 / 48000.0, 2.0, 1, kFileResampling);
  ASSERT_TRUE(r.has_value()) << r.error();
  for (const Tap& t : {Tap{0, 127, 3.166666667e-01}, Tap{0, 128, 2.667708886e-01}, Tap{0, 100, 6.962855298e-03},
                       Tap{0, 160, 4.401000181e-03}, Tap{0, 255, 8.903423006e-12}, Tap{128, 0, 8.903727689e-12},
                       Tap{128, 64, 8.326688927e-05}, Tap{128, 127, 3.037157065e-01},
                       Tap{128, 128, 3.037157065e-01}, Tap{128, 200, 1.049105564e-05}}) {
    SCOPED_TRACE(testing::Message() << "phase " << t.phase << ", tap " << t.k);
    EXPECT_NEAR(r->tap(t.phase, t.k), t.want, 2e-6 * t.want);
  }
}

// Audio converted as it arrives, in pieces of any size, ends as the same samples as one
// conversion of the whole: the recording and the file paths rely on it.
TEST(Resampler, AStreamInPiecesGivesExactlyTheWholeConversion) {
  struct Case {
    uint32_t from;
    SincParams params;
    size_t n;
  };
  std::mt19937 rng(7);
  for (const Case& c : {Case{48000, SincParams{}, 48001}, Case{44100, SincParams{}, 30000}, Case{8000, SincParams{}, 8000},
                        Case{192000, SincParams{}, 96000}, Case{48000, kFileResampling, 24000},
                        Case{22050, kFileResampling, 22051}, Case{11025, kFileResampling, 5000}, Case{48000, SincParams{}, 7},
                        Case{1'000'000, SincParams{}, 200'000}, Case{600'000, kFileResampling, 100'000}}) {
    SCOPED_TRACE(testing::Message() << c.from << " Hz, " << c.params.sinc_len << " taps, " << c.n << " samples");
    const auto input = tone(440.0, c.from, c.n);
    auto whole = SincResampler::create(16000.0 / c.from, 2.0, c.n, c.params);
    ASSERT_TRUE(whole.has_value());
    auto stream = SincStream::create(16000.0 / c.from, c.params);
    ASSERT_TRUE(stream.has_value());
    std::vector<float> pieces;
    for (size_t at = 0; at < input.size();) {
      const size_t size = std::min<size_t>(input.size() - at, rng() % 2000);  // empty pieces too
      stream->push(std::span(input).subspan(at, size), pieces);
      at += size;
    }
    stream->finish(pieces);
    EXPECT_EQ(pieces, *whole->process(input));
  }
}

TEST(Resampler, Errors) {
  const std::vector<float> one_second(48000, 0.1f);
  for (auto [from, to] : {std::pair<uint32_t, uint32_t>{48000, 0}, {0, 16000}}) {
    auto out = AudioProcessor::resample_audio(one_second, from, to);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "Failed to create resampler");
  }
  auto empty = AudioProcessor::resample_audio({}, 48000, 16000);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // A converter made for one chunk length refuses another.
  auto r = SincResampler::create(1.0 / 3.0, 2.0, 300, SincParams{});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->process(std::vector<float>(299)).has_value());
}

}  // namespace
}  // namespace audio
