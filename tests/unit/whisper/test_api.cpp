// The public context/state API end to end on the random-weight fixture models: whole decodes,
// language detection, short inputs and load failures. The models produce nonsense text; what
// matters is that every path runs and reports as it should.
#include <gtest/gtest.h>

#include <fstream>

#include "test_model_fixtures.hpp"
#include "whisper/whisper.hpp"

namespace whisper {
namespace {

using testing::fixtures_dir;
using testing::read_wav;

// Parameters the tests start from; they adjust single fields afterwards. The clip length picks the
// segment mode at 16000 samples a second: 48000 samples are 3 s and give one segment, while 80000
// are exactly 5 s and do not.
FullParams dictation_params(size_t n_samples) {
  FullParams p = full_default_params(SamplingStrategy::Greedy);
  p.n_threads = 1;
  // With no language set the call has to detect one, which the whole-decode test then reads back
  // from the state.
  p.language.reset();
  p.print_progress = false;
  p.print_timestamps = false;
  p.single_segment = static_cast<float>(n_samples) / 16000.0f < 5.0f;
  p.suppress_nst = true;
  p.temperature = 0.0f;  // sampling at 0.2 would draw at random; pin the greedy path
  // From 0.0 in steps of 0.2 a failing window may be tried six times, up to 1.0. Tests that want a
  // single attempt set this to 0 after the call.
  p.temperature_inc = 0.2f;
  return p;
}

// Members are destroyed in reverse order, so the state goes before this handle on its context.
struct Loaded {
  std::shared_ptr<const Context> ctx;
  std::unique_ptr<State> state;
};

// Reports nothing itself: a failed context leaves both pointers null, and a failed state leaves
// only the second null. Callers therefore assert both before dereferencing either.
Loaded load(const std::string& model) {
  Loaded l;
  l.ctx = init_from_file_with_params_no_state(fixtures_dir() / "models" / model,
                                              context_default_params());
  if (l.ctx) l.state = init_state(l.ctx);
  return l;
}

TEST(WhisperApi, WholeDecodesOfTheFixtureClips) {
  WHISPER_REQUIRE_FIXTURES();
  struct Case {
    const char* model;
    const char* clip;
    int language;   // what detection finds on these random weights
    bool fallback;  // try the higher temperatures too (random weights fail every attempt)
  };
  for (const Case& c : {Case{"micro-f16.bin", "jfk.wav", 92, false},
                        Case{"micro-en-f16.bin", "jfk-3s.wav", 97, false},
                        Case{"micro-v3-f16.bin", "jfk-3s.wav", 51, true},
                        Case{"micro-q8_0.bin", "jfk-3s.wav", 92, false}}) {
    SCOPED_TRACE(std::string(c.model) + " on " + c.clip);
    Loaded l = load(c.model);
    ASSERT_TRUE(l.ctx && l.state);
    const auto samples = read_wav(fixtures_dir() / "audio" / c.clip);
    ASSERT_FALSE(samples.empty());
    FullParams p = dictation_params(samples.size());
    // A zero increment leaves only the attempt at temperature 0, which keeps these cases short.
    if (!c.fallback) p.temperature_inc = 0.0f;
    ASSERT_EQ(full_with_state(*l.ctx, *l.state, p, samples), 0);
    EXPECT_EQ(full_lang_id_from_state(*l.state), c.language);
    // Under 30 s: one window, and the detection encode serves it.
    EXPECT_EQ(l.state->last_stats().encode_passes, 1);
    EXPECT_GT(l.state->last_stats().sampled_tokens, 0);
    for (int i = 0; i < full_n_segments_from_state(*l.state); ++i) {
      ASSERT_NE(full_get_segment_text_from_state(*l.state, i), nullptr);
      EXPECT_LE(full_get_segment_t0_from_state(*l.state, i), full_get_segment_t1_from_state(*l.state, i));
    }
    // The index equal to the count is one past the last segment and must give null, also when
    // there are no segments at all.
    EXPECT_EQ(full_get_segment_text_from_state(*l.state, full_n_segments_from_state(*l.state)), nullptr);
  }
}

TEST(WhisperApi, ShortInputs) {
  WHISPER_REQUIRE_FIXTURES();
  Loaded l = load("micro-f16.bin");
  ASSERT_TRUE(l.ctx && l.state);
  const auto speech = read_wav(fixtures_dir() / "audio" / "jfk.wav");
  struct Case {
    size_t samples;
    bool ok;
    bool may_have_text;
  };
  // The lengths sit on both sides of each change in behaviour: 40 samples are refused and 41
  // accepted, 1799 return 0 without any segment and 1800 reach the sampling loop. One state serves
  // all the cases, so a refused call must not spoil the next one.
  for (Case c : {Case{1, false, false}, Case{40, false, false}, Case{41, true, false},
                 Case{1639, true, false}, Case{1640, true, false}, Case{1799, true, false},
                 Case{1800, true, true}}) {
    SCOPED_TRACE(c.samples);
    // Starts one second into the clip, so the clip must hold at least 16000 + 1800 samples.
    std::span<const float> cut(speech.data() + 16000, c.samples);
    FullParams p = dictation_params(c.samples);
    p.temperature_inc = 0.0f;
    const int rc = full_with_state(*l.ctx, *l.state, p, cut);
    EXPECT_EQ(rc == 0, c.ok) << rc;
    if (c.may_have_text) {
      // Counts sampled tokens rather than segments, because random weights need not produce a
      // segment that is kept.
      EXPECT_GT(l.state->last_stats().sampled_tokens, 0);
    } else {
      EXPECT_EQ(full_n_segments_from_state(*l.state), 0);
    }
  }
}

// A model, a clip and the parameters of one greedy attempt on it, kept whatever it yields.
struct GreedyRun {
  Loaded l;
  std::vector<float> speech;
  FullParams p;
};

// The clip is read before the parameters are made, since its length decides the segment mode. Load
// failures are left for the calling test to assert.
GreedyRun greedy_run(const std::string& model, const char* clip) {
  GreedyRun r{load(model), read_wav(fixtures_dir() / "audio" / clip), {}};
  r.p = dictation_params(r.speech.size());
  r.p.temperature_inc = 0.0f;
  return r;
}

TEST(WhisperApi, AFailedCallLeavesNoOldSegments) {
  WHISPER_REQUIRE_FIXTURES();
  auto [l, speech, p] = greedy_run("micro-v3-f16.bin", "jfk-3s.wav");
  ASSERT_TRUE(l.ctx && l.state);
  // The highest value a probability can take, so that the window is not dropped as silence: the
  // test needs a segment that the failing call can clear.
  p.no_speech_thold = 1.0f;
  ASSERT_EQ(full_with_state(*l.ctx, *l.state, p, speech), 0);
  ASSERT_EQ(full_n_segments_from_state(*l.state), 1);  // single-segment mode, timestamps allowed
  // 20 samples are below the 41 that a call needs, so this one fails.
  std::span<const float> tiny(speech.data() + 16000, 20);
  EXPECT_NE(full_with_state(*l.ctx, *l.state, p, tiny), 0);
  EXPECT_EQ(full_n_segments_from_state(*l.state), 0);
  // The state stays usable.
  EXPECT_EQ(full_with_state(*l.ctx, *l.state, p, speech), 0);
}

// Flattens the ids in segment order so that two decodes compare with one ==. Segment borders and
// times do not take part.
std::vector<int32_t> all_tokens(const State& state) {
  std::vector<int32_t> ids;
  for (const Segment& s : state.segments())
    for (const TokenData& t : s.tokens) ids.push_back(t.id);
  return ids;
}

TEST(WhisperApi, SameTokensWhetherWarmedUpOrReleased) {
  WHISPER_REQUIRE_FIXTURES();
  auto [l, speech, p] = greedy_run("micro-f16.bin", "jfk.wav");
  ASSERT_TRUE(l.ctx && l.state);
  p.n_threads = 2;
  // Repeats the identical call on the same state. At temperature 0 nothing is drawn at random, so
  // a difference can only come from what happened to the buffers in between.
  auto tokens = [&] {
    EXPECT_EQ(full_with_state(*l.ctx, *l.state, p, speech), 0);
    return all_tokens(*l.state);
  };
  const std::vector<int32_t> cold = tokens();  // nobody warmed up: the buffers grow
  // Two empty lists would compare equal and make the checks below meaningless.
  ASSERT_FALSE(cold.empty());

  l.state->release_memory();
  EXPECT_EQ(tokens(), cold) << "after a release";
  // Warmed for another thread count than the call's, and twice: a used state keeps its caches.
  for (int threads : {2, 3, 3}) ASSERT_TRUE(l.state->warm_up(threads));
  EXPECT_EQ(tokens(), cold) << "after a warm-up";
  l.state->release_memory();
  ASSERT_TRUE(l.state->warm_up(2));
  EXPECT_EQ(tokens(), cold) << "after a release and a warm-up";
}

// The second number in statm is the resident set in pages. If the file cannot be opened, neither
// read touches its variable and -1 is returned.
long resident_pages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = -1;
  statm >> size >> resident;
  return resident;
}

TEST(WhisperApi, ReleaseGivesTheScratchBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory back in its quarantine";
#endif
  WHISPER_REQUIRE_FIXTURES();
  Loaded l = load("micro-f16.bin");
  ASSERT_TRUE(l.ctx && l.state);
  // Measured after loading, so that pages the load made resident are not counted as scratch.
  const long before = resident_pages();
  ASSERT_TRUE(l.state->warm_up(8));
  const long warm = resident_pages();
  const long scratch = warm - before;
  // Counts 4096 bytes a page, so more than 512 pages must have appeared. This also keeps the bound
  // below meaningful, as a fifth of a tiny number would be lost in noise.
  ASSERT_GT(scratch * 4096, 2l << 20) << "the warm-up should make the scratch resident";
  l.state->release_memory();
  // Some growth may remain: with 1000 pages of scratch, fewer than 200 may still be resident.
  EXPECT_LT(resident_pages() - before, scratch / 5) << "warm " << warm << " pages, from " << before;
}

TEST(WhisperApi, LoadFailuresGiveNoContext) {
  WHISPER_REQUIRE_FIXTURES();
  for (const char* file : {"corrupt/empty.bin", "corrupt/truncated-header.bin", "corrupt/bad-magic-gguf.bin",
                           "no-such-model.bin"})
    EXPECT_EQ(init_from_file_with_params_no_state(fixtures_dir() / file, context_default_params()), nullptr)
        << file;
  // The null context of a failed load can be handed on and gives a null state.
  EXPECT_EQ(init_state(nullptr), nullptr);
}

TEST(WhisperApi, UnsupportedSettingsAreRefused) {
  WHISPER_REQUIRE_FIXTURES();
  Loaded l = load("micro-f16.bin");
  ASSERT_TRUE(l.ctx && l.state);
  // One second of sound, far above the shortest accepted length, so that a refusal comes from the
  // setting and not from the input.
  const std::vector<float> audio(16000, 0.01f);
  FullParams beam = dictation_params(audio.size());
  beam.strategy = SamplingStrategy::BeamSearch;
  FullParams language = dictation_params(audio.size());
  language.language = "xx";
  for (const FullParams& p : {beam, language}) EXPECT_NE(full_with_state(*l.ctx, *l.state, p, audio), 0);
}

}  // namespace
}  // namespace whisper
