#include "audio/file_decoder.hpp"

#include <cmath>
#include <new>
#include <optional>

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

// Where the decoder module's samples go: each batch is converted to 16 kHz once the module has
// written it (at the next batch or the end), so only the 16 kHz samples are ever kept whole.
class Converter {
 public:
  // Room for the next batch; the one before is converted first.
  float* extend(size_t count, int rate) {
    try {
      convert_batch();
      if (rate != rate_) {
        finish_rate();
        rate_ = rate;
        if (rate != 16000) {
          auto stream = SincStream::create(16000.0 / static_cast<double>(rate), kFileResampling);
          if (!stream) return nullptr;
          stream_.emplace(std::move(*stream));
        }
      }
      batch_.resize(count);
      return batch_.data();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Everything at 16 kHz, once the module has returned.
  std::vector<float> finish() {
    convert_batch();
    finish_rate();
    return std::move(out_);
  }

  // The rate of the first batch (0 before any), and how many samples came at all rates.
  int first_rate() const { return first_rate_; }
  size_t decoded() const { return decoded_; }

 private:
  void convert_batch() {
    if (batch_.empty()) return;
    if (first_rate_ == 0) first_rate_ = rate_;
    decoded_ += batch_.size();
    if (stream_) stream_->push(batch_, out_);
    else out_.insert(out_.end(), batch_.begin(), batch_.end());
    batch_.clear();
  }
  void finish_rate() {
    if (stream_) stream_->finish(out_);
    stream_.reset();
  }

  int rate_ = 0, first_rate_ = 0;
  size_t decoded_ = 0;
  std::optional<SincStream> stream_;
  std::vector<float> batch_, out_;
};

float* extend_samples(void* context, size_t count, int sample_rate) {
  return static_cast<Converter*>(context)->extend(count, sample_rate);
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
                                      .min_sample_rate = kMinSampleRate,
                                      .max_seconds = kMaxFileSeconds};
  Converter converter;
  ScrivletSampleSink sink{.context = &converter, .extend = &extend_samples};
  int decoded_rate = 0;
  char error[512] = {};
  if (!module->decode(&request, &sink, &decoded_rate, error, sizeof error)) return common::fail(error);

  try {
    std::vector<float> samples = converter.finish();
    const int rate = converter.first_rate() > 0 ? converter.first_rate() : decoded_rate > 0 ? decoded_rate : 16000;
    log()->info("Loaded {} audio samples at {}Hz", converter.decoded(), rate);
    if (rate != 16000) log()->info("Resampling from {}Hz to 16kHz", rate);
    return samples;
  } catch (const std::bad_alloc&) {
    return common::fail(std::string("Out of memory"));
  }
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
