#include "audio/file_decoder.hpp"

#include <cmath>
#include <new>

#include "audio/decoder_module.hpp"
#include "audio/processor.hpp"
#include "audio/resampler.hpp"
#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace audio {
namespace {

auto& log() {
  static const auto logger = common::logger("app_lib::audio::processor");
  return logger;
}

// The rate taken when the decoder states none.
constexpr int kDefaultSampleRate = 44100;

// The decoder module appends into a vector of ours.
float* extend_samples(void* context, size_t count) {
  auto& samples = *static_cast<std::vector<float>*>(context);
  const size_t start = samples.size();
  try {
    samples.resize(start + count);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return samples.data() + start;
}

// One call of the windowed-sinc converter over the whole buffer.
common::Result<std::vector<float>> resample_to_16k(const std::vector<float>& samples, int sample_rate) {
  SCRIV_TRY(auto resampler, SincResampler::create(16000.0 / static_cast<double>(sample_rate), 2.0, samples.size(),
                                                  kFileResampling));
  if (resampler.output_frames(samples.size()) > kMaxDecodedSamples)
    return common::fail(fmt::format("Audio file too long: more than {} samples", kMaxDecodedSamples));
  return resampler.process(samples);
}

}  // namespace

common::Result<std::vector<float>> load_audio_file(const std::filesystem::path& path) {
  log()->info("Loading audio file for Parakeet: {}", common::debug_quote(path));
  const auto& module = decoder_module();
  if (!module) return common::fail(module.error());

  // The extension helps probing; one that is not UTF-8 is left out.
  const std::string extension = path.extension().native();
  const bool hint = extension.size() > 1 && common::is_valid_utf8(extension);
  const ScrivletDecodeRequest request{.path = path.c_str(),
                                      .extension = hint ? extension.c_str() : "",
                                      .max_samples = kMaxDecodedSamples,
                                      .min_sample_rate = kMinSampleRate,
                                      .max_seconds = kMaxFileSeconds};
  std::vector<float> samples;
  ScrivletSampleSink sink{.context = &samples, .extend = &extend_samples};
  int decoded_rate = 0;
  char error[512] = {};
  if (!module->decode(&request, &sink, &decoded_rate, error, sizeof error)) return common::fail(error);

  const int sample_rate = decoded_rate > 0 ? decoded_rate : kDefaultSampleRate;
  log()->info("Loaded {} audio samples at {}Hz", samples.size(), sample_rate);
  if (sample_rate == 16000) return samples;

  log()->info("Resampling from {}Hz to 16kHz", sample_rate);
  return resample_to_16k(samples, sample_rate);
}

common::Result<std::string> transcribe_audio(AudioProcessor& processor, const std::filesystem::path& path) {
  if (!processor.is_model_loaded()) return common::fail("Whisper model not loaded");
  log()->info("Starting transcription of: {}", common::debug_quote(path));
  SCRIV_TRY(std::vector<float> samples, load_audio_file(path));

  float peak = 0.0f;
  for (float s : samples)
    if (std::abs(s) > peak) peak = std::abs(s);  // a NaN never compares greater
  if (peak > 0.0f) {
    log()->info("Normalizing audio: max amplitude = {:.4f}", peak);
    for (float& s : samples) s /= peak;
  }
  return processor.transcribe_audio_internal(samples);
}

}  // namespace audio
