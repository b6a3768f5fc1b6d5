/*
 * Keeps one speech model ready and turns 16 kHz mono samples into a single line of text.
 * transcribe_audio_samples scales a copy of the input to full level and passes it to
 * transcribe_audio_internal, which builds the decoding parameters, runs the decode into
 * whisper_state_ and joins the segments read back from that state. Context, state and model name
 * are set together by load_whisper_model and cleared together by unload_model, so a model has to
 * be loaded before a transcription can succeed. The state is reused from one transcription to the
 * next, and nothing here takes a lock.
 */
#include "audio/processor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <system_error>

#include "audio/cpu_cores.hpp"
#include "audio/resampler.hpp"
#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "utils/path_text.hpp"

namespace audio {
namespace {

// The function-local static looks the logger up on the first call and keeps it for later ones, so
// nothing depends on the order in which globals are initialised.
auto& processor_log() {
  static const auto logger = common::logger("app_lib::audio::processor");
  return logger;
}

// The model name as the "Unloading Whisper model" and "Using N threads" lines print it: Some("name")
// or None. The notation is foreign to this program but it is those lines' fixed format, which
// readers of the log match on; keep it.
std::string optional_debug(const std::optional<std::string>& name) {
  return name ? fmt::format("Some({})", common::debug_quote(*name)) : std::string("None");
}

// Uses the steady clock, so a change of the system time during a transcription cannot distort the
// figures.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() * 1000.0;
}

}  // namespace

std::string join_segment_texts(std::span<const std::string> segments) {
  std::string joined;
  for (const std::string& bytes : segments) {
    const std::string segment = utils::to_utf8_lossy(bytes);
    // Segments may or may not bring their own leading space: "Hello" and "world" get one between
    // them, while "Hello" and " world" are joined as they are.
    if (!joined.empty() && joined.back() != ' ' && !segment.starts_with(' ')) joined += ' ';
    joined += segment;
  }
  // The second pass puts a space only in front of a piece that follows another, which also trims
  // both ends: "  Hello  world " becomes "Hello world", and white space alone gives an empty
  // string.
  std::string collapsed;
  for (std::string_view piece : common::split_whitespace(joined)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed.append(piece);
  }
  return collapsed;
}

// Starts from the greedy defaults and overrides what matters for dictation; voice-activity fields
// are left for transcribe_audio_internal to fill in.
whisper::FullParams dictation_params(size_t n_samples, unsigned threads) {
  whisper::FullParams params = whisper::full_default_params(whisper::SamplingStrategy::Greedy);
  params.best_of = 1;
  params.n_threads = static_cast<int>(threads);
  params.translate = false;
  params.language.reset();  // detected on every call
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // Clips under five seconds are forced into one segment. The limit is 80000 samples: 79999 still
  // gives a single segment, 80000 does not.
  params.single_segment = static_cast<float>(n_samples) / 16000.0f < 5.0f;
  // The decoding state outlives a call, so without this the text of the previous dictation could
  // serve as the prompt of the next one.
  params.no_context = true;
  params.token_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  // Whisper decodes at 0.2 first; a result that misses the entropy or log-probability threshold
  // below is tried again in steps of 0.2, so at 0.4, then 0.6 and so on.
  params.temperature = 0.2f;
  params.temperature_inc = 0.2f;
  params.entropy_thold = 2.4f;
  params.logprob_thold = -1.0f;
  params.no_speech_thold = 0.6f;
  // Zero sets no limit on the segment length, and zero for audio_ctx below keeps the model's full
  // audio context.
  params.max_len = 0;
  params.audio_ctx = 0;
  return params;
}

AudioProcessor::AudioProcessor(ThreadPreference thread_preference)
    : thread_preference_(std::move(thread_preference)) {}

// A missing file, or an error while looking for it, also clears a path set earlier, so later
// transcriptions run without voice detection. The error_code overload keeps such an error from
// being thrown.
void AudioProcessor::set_vad_model_path(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) {
    processor_log()->warn("VAD model not found at: {}", common::debug_quote(path));
    vad_model_path_.reset();
    return;
  }
  processor_log()->info("VAD model found at: {}", common::debug_quote(path));
  vad_model_path_ = path;
}

// Builds the new context and state in local variables and touches the members only once both
// exist. A failed load therefore leaves the previous model usable, at the price of holding both
// models in memory during a successful switch.
common::Status AudioProcessor::load_whisper_model(const std::filesystem::path& path) {
  processor_log()->info("Loading Whisper model from: {}", common::debug_quote(path));
  if (!common::is_valid_utf8(path.native())) return common::fail("Invalid model path");
  processor_log()->info("Creating Whisper context (CPU)...");

  whisper::ContextParams cparams = whisper::context_default_params();
  cparams.use_gpu = true;
  cparams.flash_attn = true;
  cparams.gpu_device = 0;
  cparams.dtw_token_timestamps = false;
  std::shared_ptr<const whisper::Context> context;
  // A path with an embedded NUL would be cut short where it is read as a C string and could name
  // another file. It skips the load and ends in the same error as a model that cannot be opened.
  if (path.native().find('\0') == std::string::npos)
    context = whisper::init_from_file_with_params_no_state(path, cparams);
  if (!context) return common::fail("Failed to create Whisper context");

  processor_log()->info("✓ Whisper context created");
  processor_log()->info("Creating persistent Whisper state...");
  std::unique_ptr<whisper::State> state;
  // An exception from the state's creation is logged and leaves the pointer null, so both kinds of
  // failure return through the one check below.
  try {
    state = whisper::init_state(context);
  } catch (const std::exception& e) {
    processor_log()->error("Whisper state creation failed: {}", e.what());
  }
  if (!state) return common::fail("Failed to create Whisper state");
  processor_log()->info("✓ Persistent state created - ready");

  // The name is the last path component with its extension, for example "model.bin" from
  // "/data/model.bin". decoding_threads passes this same text to the thread preference.
  const std::string file_name = path.filename().native();
  std::string name = common::is_valid_utf8(file_name) ? file_name : "unknown";

  // The old state goes first: it holds its own share of the old context.
  whisper_state_ = std::move(state);
  whisper_context_ = std::move(context);
  model_name_ = name;
  processor_log()->info("✓ Whisper model loaded successfully: {}", name);
  return {};
}

// Does nothing without a model. The name is logged before it is cleared, the state is released
// before the context it shares, and the voice-activity path stays for the next model.
void AudioProcessor::unload_model() {
  if (!whisper_context_) return;
  processor_log()->info("Unloading Whisper model: {}", optional_debug(model_name_));
  whisper_state_.reset();
  whisper_context_.reset();
  model_name_.reset();
  processor_log()->info("Whisper model unloaded");
}

common::Result<std::string> AudioProcessor::transcribe_audio_samples(std::span<const float> samples) {
  if (!whisper_context_) return common::fail("Whisper model not loaded");
  processor_log()->info("Starting transcription of {} samples", samples.size());
  std::vector<float> audio(samples.begin(), samples.end());
  float peak = 0.0f;
  for (float s : audio)
    if (std::abs(s) > peak) peak = std::abs(s);  // a NaN never compares greater
  // Silence has a peak of 0 and skips the division, which would turn every sample into NaN.
  // Otherwise the loudest sample ends at magnitude 1: with a peak of 0.25, a sample of 0.1 becomes
  // 0.4.
  if (peak > 0.0f) {
    processor_log()->info("Normalizing audio: max amplitude = {:.4f}", peak);
    for (float& s : audio) s /= peak;
  }
  return transcribe_audio_internal(audio);
}

// Without a model name or a preference callback, the count is chosen from the physical cores
// alone. warm_up and transcribe_audio_internal both ask here, so the scratch is prepared for the
// thread count the decode will use.
unsigned AudioProcessor::decoding_threads() const {
  std::optional<uint32_t> preferred;
  if (model_name_ && thread_preference_) preferred = thread_preference_(*model_name_);
  return transcription_thread_count(preferred, physical_core_count());
}

// Logs only when the state reports that it did the work; the time includes choosing the thread
// count.
void AudioProcessor::warm_up() {
  if (!whisper_state_) return;
  const auto start = std::chrono::steady_clock::now();
  const unsigned threads = decoding_threads();
  if (whisper_state_->warm_up(static_cast<int>(threads)))
    processor_log()->debug("Whisper state warmed up for {} threads in {:.1f}ms", threads, elapsed_ms(start));
}

// The state object itself stays, so the model remains loaded and can transcribe again without a
// reload.
void AudioProcessor::release_memory() {
  if (whisper_state_) whisper_state_->release_memory();
}

// Expects samples already scaled, since it passes them to the decoder unchanged. Every failure
// returns before any text is read from the state.
common::Result<std::string> AudioProcessor::transcribe_audio_internal(std::span<const float> samples) {
  using Clock = std::chrono::steady_clock;
  const auto total_start = Clock::now();
  const float duration = static_cast<float>(samples.size()) / 16000.0f;
  // These two flags only feed the log line; the choice of a single segment is made from the sample
  // count in dictation_params.
  const bool short_audio = duration < 5.0f;
  const bool very_short = duration < 1.0f;
  processor_log()->info("Audio duration: {:.2f}s, short audio mode: {}, very short: {}", duration, short_audio,
              very_short);

  const auto setup_start = Clock::now();
  const unsigned threads = decoding_threads();

  whisper::FullParams params = dictation_params(samples.size(), threads);
  processor_log()->info("Using {} threads for transcription (model: {})", threads, optional_debug(model_name_));

  // Voice detection is optional: without a path the decoder gets the whole recording and
  // transcription goes on.
  if (!vad_model_path_) {
    processor_log()->debug("VAD model not available, proceeding without VAD");
  } else if (common::is_valid_utf8(vad_model_path_->native())) {
    processor_log()->info("Enabling VAD with model: {}", common::debug_quote(*vad_model_path_));
    params.vad_model_path = *vad_model_path_;
    params.vad_params = whisper::VadParams{};  // threshold 0.5, 250 ms, 100 ms, no limit, 30 ms, 0.1 s
    params.vad = true;
    processor_log()->info("VAD enabled successfully");
  }
  const double setup_ms = elapsed_ms(setup_start);
  // The state is set together with the context, so this one check covers both dereferences in the
  // decode call below.
  if (!whisper_state_) return common::fail("Whisper state not initialized");

  const auto decode_start = Clock::now();
  // Empty input never reaches the decoder and gives the same error as a decode that returns
  // non-zero.
  if (samples.empty()) return common::fail("Failed to transcribe audio");
  if (whisper::full_with_state(*whisper_context_, *whisper_state_, params, samples) != 0)
    return common::fail("Failed to transcribe audio");
  const double decode_ms = elapsed_ms(decode_start);

  const auto text_start = Clock::now();
  // The decode leaves its segments in the state, so they are copied out here before another decode
  // can replace them.
  const int n_segments = whisper::full_n_segments_from_state(*whisper_state_);
  std::vector<std::string> texts;
  for (int i = 0; i < n_segments; ++i) {
    const char* text = whisper::full_get_segment_text_from_state(*whisper_state_, i);
    // A null text becomes an empty segment, because building a std::string from a null pointer is
    // undefined.
    texts.emplace_back(text ? text : "");
  }
  std::string result = join_segment_texts(texts);
  const double text_ms = elapsed_ms(text_start);

  if (!vad_model_path_)
    processor_log()->info("Transcription completed, {} segments", n_segments);
  else
    processor_log()->info("✓ Transcription completed with VAD active: {} segments, {:.1f}s audio", n_segments,
                duration);

  processor_log()->info("⏱️  TRANSCRIBE INTERNAL BREAKDOWN:");
  processor_log()->info("   Setup (params):  {:.1f}ms", setup_ms);
  processor_log()->info("   Whisper.full():  {:.1f}ms  ← CORE AI INFERENCE", decode_ms);
  processor_log()->info("   Extract text:    {:.1f}ms", text_ms);
  // Read last, so it also covers the logging between the steps and can exceed the sum of the three
  // figures above.
  processor_log()->info("   Function total:  {:.1f}ms", elapsed_ms(total_start));

  return result;
}

// Treats the whole input as one chunk, so the chunk size given to create always matches what
// process receives. Going from 48000 to 16000 Hz, the ratio is 1/3 and 48000 samples give 16000.
common::Result<std::vector<float>> AudioProcessor::resample_audio(std::span<const float> samples,
                                                                  uint32_t from_rate,
                                                                  uint32_t to_rate) {
  SincParams params;  // 16 taps, cutoff 0.95, 64× oversampling, nearest, squared Blackman
  // Checked before the division below; a to_rate of 0 gives a ratio of 0, which create refuses.
  if (from_rate == 0) return common::fail("Failed to create resampler");
  auto resampler = SincResampler::create(static_cast<double>(to_rate) / from_rate, 2.0,
                                         samples.size(), params);
  if (!resampler) return common::fail("Failed to create resampler");
  auto out = resampler->process(samples);
  if (!out) return common::fail("Failed to resample audio");
  // Moves the samples out of the expected, so the buffer is not copied into the result.
  return std::move(*out);
}

}  // namespace audio
