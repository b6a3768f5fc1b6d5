// AudioProcessor on the random-weight fixture models: loading, replacing, unloading, refusals,
// normalisation, the dictation parameters and the text assembly.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "../whisper/test_model_fixtures.hpp"
#include "audio/cpu_cores.hpp"
#include "audio/processor.hpp"
#include "common/log.hpp"

namespace audio {
namespace {

using whisper::testing::fixtures_dir;

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Level and message only, without a time, so that tests can compare whole lines.
    sink_->set_pattern("%l|%v");
    common::add_log_sink(sink_);
  }
  // The sink writes into out_, so it has to leave the logger before the members are destroyed.
  ~LogCapture() { common::remove_log_sink(sink_); }
  std::string text() const { return out_.str(); }
  // The added newline ties the match to the end of a line: a message that continues after the
  // expected text does not count.
  bool has(const std::string& line) const { return text().find(line + "\n") != std::string::npos; }
  void clear() { out_.str(""); }

 private:
  // Declared before sink_, because the sink is built on a reference to this stream and must not
  // outlive it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::filesystem::path model(const char* name) { return fixtures_dir() / "models" / name; }

TEST(AudioProcessor, RefusesWithoutAModel) {
  LogCapture log;
  AudioProcessor p;
  auto r = p.transcribe_audio_samples(std::vector<float>(16000, 0.1f));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Whisper model not loaded");
  // The refusal comes before the start message, so a call without a model leaves no trace in the
  // log.
  EXPECT_EQ(log.text().find("Starting transcription"), std::string::npos);
  p.unload_model();  // nothing loaded: nothing logged
  p.warm_up();
  p.release_memory();
  EXPECT_EQ(log.text(), "");
}

TEST(AudioProcessor, LoadReplaceUnload) {
  WHISPER_REQUIRE_FIXTURES();
  LogCapture log;
  AudioProcessor p;
  ASSERT_TRUE(p.load_whisper_model(model("micro-f16.bin")).has_value());
  EXPECT_TRUE(log.has("info|Loading Whisper model from: \"" + model("micro-f16.bin").string() + "\""));
  EXPECT_TRUE(log.has("info|✓ Whisper model loaded successfully: micro-f16.bin"));
  EXPECT_EQ(p.model_name(), "micro-f16.bin");
  // Kept as an identity mark: after each failed load below, the same address shows that the state
  // was left in place and not rebuilt.
  const whisper::State* first_state = p.whisper_state();
  ASSERT_NE(first_state, nullptr);

  // Failed loads keep the loaded model.
  struct Bad {
    std::filesystem::path path;
    const char* message;
  };
  // A damaged file and a missing one give the same message; the bytes FF FE are not valid UTF-8,
  // so that path is refused with a message of its own.
  for (const Bad& bad : {Bad{fixtures_dir() / "corrupt" / "truncated-header.bin", "Failed to create Whisper context"},
                         Bad{fixtures_dir() / "models" / "missing.bin", "Failed to create Whisper context"},
                         Bad{std::filesystem::path("/tmp/\xff\xfe.bin"), "Invalid model path"}}) {
    auto r = p.load_whisper_model(bad.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), bad.message);
    EXPECT_EQ(p.model_name(), "micro-f16.bin");
    EXPECT_EQ(p.whisper_state(), first_state);
  }
  EXPECT_TRUE(p.transcribe_audio_samples(std::vector<float>(1000, 0.2f)).has_value());
  // Releasing memory must not unload the model: the next transcription has to work without another
  // load.
  p.release_memory();
  EXPECT_TRUE(p.transcribe_audio_samples(std::vector<float>(1000, 0.2f)).has_value());
  p.warm_up();
  EXPECT_TRUE(p.transcribe_audio_samples(std::vector<float>(1000, 0.2f)).has_value());

  // Loading the same file again replaces the model: the first one is freed on installation.
  std::weak_ptr<const whisper::Context> first = p.whisper_context();
  ASSERT_TRUE(p.load_whisper_model(model("micro-f16.bin")).has_value());
  // The weak pointer watches the old context without owning it. A shared pointer here would keep
  // it alive and make this check fail.
  EXPECT_TRUE(first.expired());
  // The state must belong to the new context, since the old one has just been freed.
  EXPECT_EQ(&p.whisper_state()->context(), p.whisper_context().get());

  ASSERT_TRUE(p.load_whisper_model(model("micro-v3-f16.bin")).has_value());
  EXPECT_EQ(p.model_name(), "micro-v3-f16.bin");
  // Read from the model's own parameters, so this shows that the weights were replaced and not
  // just the reported name.
  EXPECT_EQ(p.whisper_state()->context().model().hparams().n_vocab, 51866);

  log.clear();
  p.unload_model();
  // The log was cleared first and is compared whole, so unloading must write these two lines and
  // nothing else.
  EXPECT_EQ(log.text(), "info|Unloading Whisper model: Some(\"micro-v3-f16.bin\")\ninfo|Whisper model unloaded\n");
  EXPECT_FALSE(p.is_model_loaded());
  EXPECT_EQ(p.whisper_state(), nullptr);
  EXPECT_EQ(p.model_name(), std::nullopt);
  EXPECT_EQ(p.transcribe_audio_samples(std::vector<float>(1000, 0.2f)).error(), "Whisper model not loaded");
}

TEST(AudioProcessor, TranscribeRefusalsAndNormalisation) {
  WHISPER_REQUIRE_FIXTURES();
  AudioProcessor p;
  ASSERT_TRUE(p.load_whisper_model(model("micro-en-f16.bin")).has_value());
  LogCapture log;

  auto empty = p.transcribe_audio_samples({});
  ASSERT_FALSE(empty.has_value());
  // Empty input fails with the general message, not the one for a missing model, and the model
  // stays loaded.
  EXPECT_EQ(empty.error(), "Failed to transcribe audio");
  EXPECT_TRUE(p.is_model_loaded());

  // Under 1,640 samples the decode succeeds with no segments: empty text.
  std::vector<float> quiet(1000, 0.0f);
  // The peak is negative and a NaN follows it: the logged maximum of 0.5000 shows that the
  // absolute value is taken and that the NaN does not spoil it.
  quiet[10] = -0.5f;
  quiet[20] = std::nanf("");
  auto r = p.transcribe_audio_samples(quiet);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(quiet[10], -0.5f);  // the caller's buffer is untouched
  EXPECT_TRUE(log.has("info|Starting transcription of 1000 samples"));
  EXPECT_TRUE(log.has("info|Normalizing audio: max amplitude = 0.5000"));
  // 1000 samples at 16 kHz last 0.0625 s, printed as 0.06.
  EXPECT_TRUE(log.has("info|Audio duration: 0.06s, short audio mode: true, very short: true"));
  EXPECT_TRUE(log.has("info|Transcription completed, 0 segments"));
  EXPECT_TRUE(log.has("info|⏱️  TRANSCRIBE INTERNAL BREAKDOWN:"));
  EXPECT_NE(log.text().find("info|   Whisper.full():  "), std::string::npos);

  log.clear();
  ASSERT_TRUE(p.transcribe_audio_samples(std::vector<float>(1000, 0.0f)).has_value());
  // Silence has a peak of zero, which offers nothing to scale by, so the normalising step is
  // skipped.
  EXPECT_EQ(log.text().find("Normalizing audio"), std::string::npos);

  // Too short for language detection: a failed transcription; the model stays usable.
  EXPECT_EQ(p.transcribe_audio_samples(std::vector<float>(40, 0.3f)).error(), "Failed to transcribe audio");
  EXPECT_TRUE(p.transcribe_audio_samples(quiet).has_value());
}

TEST(AudioProcessor, WholeClipWithVoiceActivityPath) {
  WHISPER_REQUIRE_FIXTURES();
  // The callback supplies the preferred thread count for a model name; here it is 1 for any name.
  AudioProcessor p([](std::string_view) { return std::optional<uint32_t>(1); });  // quickest here
  ASSERT_TRUE(p.load_whisper_model(model("micro-v3-f16.bin")).has_value());
  const auto vad = std::filesystem::temp_directory_path() / "scrivlet-test-vad.bin";
  { std::ofstream(vad) << "vad"; }
  LogCapture log;
  p.set_vad_model_path(fixtures_dir() / "missing-vad.bin");
  // A path that does not exist is dropped with a warning, leaving no path set.
  EXPECT_EQ(p.vad_model_path(), std::nullopt);
  EXPECT_TRUE(log.has("warning|VAD model not found at: \"" + (fixtures_dir() / "missing-vad.bin").string() + "\""));
  // The file holds just the text "vad", yet it is accepted and the transcription below succeeds,
  // so neither step depends on its being a real model.
  p.set_vad_model_path(vad);
  EXPECT_EQ(p.vad_model_path(), vad);

  const auto clip = whisper::testing::read_wav(fixtures_dir() / "audio" / "jfk-3s.wav");
  auto r = p.transcribe_audio_samples(clip);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(log.has("info|Enabling VAD with model: \"" + vad.string() + "\""));
  EXPECT_TRUE(log.has("info|VAD enabled successfully"));
  const auto& segs = p.whisper_state()->segments();
  EXPECT_TRUE(log.has("info|✓ Transcription completed with VAD active: " + std::to_string(segs.size()) +
                      " segments, 3.0s audio"));
  // The whole buffer was decoded: one window of the whole clip, not a part chosen by voice activity.
  EXPECT_EQ(p.whisper_state()->last_stats().encode_passes, 1);
  // Nonsense text, but tidy: no leading, trailing or doubled white space.
  EXPECT_EQ(r->find("  "), std::string::npos);
  // Calling front() or back() on an empty string is undefined, and random weights may produce no
  // text.
  if (!r->empty()) {
    EXPECT_NE(r->front(), ' ');
    EXPECT_NE(r->back(), ' ');
  }
  std::filesystem::remove(vad);
}

TEST(AudioProcessor, DictationParameters) {
  // The limit is strict: 80000 / 16000 is exactly 5.0 s and allows several segments, while one
  // sample less asks for a single segment.
  auto p = dictation_params(80000, 3);  // exactly 5.0 s
  EXPECT_FALSE(p.single_segment);
  EXPECT_TRUE(dictation_params(79999, 3).single_segment);
  EXPECT_EQ(p.n_threads, 3);
  EXPECT_EQ(p.strategy, whisper::SamplingStrategy::Greedy);
  EXPECT_EQ(p.best_of, 1);
  EXPECT_EQ(p.language, std::nullopt);
  EXPECT_FALSE(p.translate);
  EXPECT_TRUE(p.no_context);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_nst);
  EXPECT_FLOAT_EQ(p.temperature, 0.2f);
  EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
  EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
  EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
  EXPECT_FALSE(p.no_timestamps);
  // Voice activity detection stays off in the decoder parameters, in keeping with the test above,
  // where the whole clip is decoded although a VAD path is set.
  EXPECT_FALSE(p.vad);
}

TEST(AudioProcessor, ThreadsFollowTheCatalogue) {
  WHISPER_REQUIRE_FIXTURES();
  AudioProcessor p([](std::string_view name) -> std::optional<uint32_t> {
    // The lookup gets the bare file name, not the full path the model was loaded from.
    if (name == "micro-f16.bin") return 12;
    return std::nullopt;
  });
  ASSERT_TRUE(p.load_whisper_model(model("micro-f16.bin")).has_value());
  // The expected value goes through the rule because the core count depends on the machine: 12
  // gives 8 threads on 8 cores and 12 on 16.
  EXPECT_EQ(p.decoding_threads(), transcription_thread_count(12, physical_core_count()));
  ASSERT_TRUE(p.load_whisper_model(model("micro-en-f16.bin")).has_value());
  // Loading another model must replace the earlier preference. This one has none, so the default
  // limit of 4 applies.
  EXPECT_EQ(p.decoding_threads(), std::min(physical_core_count(), 4u));
}

TEST(AudioProcessor, SegmentJoining) {
  struct Case {
    std::vector<std::string> segments;
    std::string text;
  };
  // Segments are joined with a space, then runs of white space, including tabs and no-break
  // spaces, shrink to one and the ends are trimmed. Invalid UTF-8 is replaced within each segment
  // before joining, so C3 and A9 do not merge into one letter; the cut pair E2 82 gives a single
  // mark.
  for (const Case& c : {Case{{" Hello", " world."}, "Hello world."}, Case{{"Hello", "world"}, "Hello world"},
                        Case{{"a", ""}, "a"}, Case{{"a ", "b"}, "a b"}, Case{{}, ""},
                        Case{{" one\ttwo ", "\u00a0three"}, "one two three"},
                        // A character cut between two segments: one mark on each side.
                        Case{{"caf\xC3", "\xA9"}, "caf\xEF\xBF\xBD \xEF\xBF\xBD"},
                        Case{{"\xE2\x82", "A"}, "\xEF\xBF\xBD A"}}) {
    EXPECT_EQ(join_segment_texts(c.segments), c.text);
  }
}

}  // namespace
}  // namespace audio
