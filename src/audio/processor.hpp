// The speech engine: at most one loaded Whisper model with one reused decoding state, the
// voice-activity model path, and the one-shot sample-rate conversion of the dictation path.
// Lives behind one mutex; every caller holds it for a whole operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "whisper/whisper.hpp"

namespace audio {

class AudioProcessor {
 public:
  // The catalogue's preferred thread count for a model file name (nullopt: none or no entry).
  using ThreadPreference = std::function<std::optional<uint32_t>(std::string_view model_name)>;

  explicit AudioProcessor(ThreadPreference thread_preference = {});

  void set_vad_model_path(const std::filesystem::path& path);
  common::Status load_whisper_model(const std::filesystem::path& path);
  void unload_model();

  // Peak-normalises a copy of 16 kHz mono samples and transcribes it.
  common::Result<std::string> transcribe_audio_samples(std::span<const float> samples);
  // Transcribes samples that are already normalised.
  common::Result<std::string> transcribe_audio_internal(std::span<const float> samples);

  // Sizes and touches the decoding state's scratch for the next transcription (nothing without a
  // model); a recording's start calls it so that its transcription does not pay for that.
  void warm_up();
  // Gives the decoding state's scratch back to the system once a transcription is done.
  void release_memory();

  static common::Result<std::vector<float>> resample_audio(std::span<const float> samples,
                                                           uint32_t from_rate, uint32_t to_rate);

  bool is_model_loaded() const { return whisper_context_ != nullptr; }
  const std::optional<std::string>& model_name() const { return model_name_; }
  const std::optional<std::filesystem::path>& vad_model_path() const { return vad_model_path_; }
  // The loaded model and its persistent decoding state (null without a model).
  const std::shared_ptr<const whisper::Context>& whisper_context() const { return whisper_context_; }
  const whisper::State* whisper_state() const { return whisper_state_.get(); }
  // The decoding threads the next transcription would use.
  unsigned decoding_threads() const;

 private:
  std::shared_ptr<const whisper::Context> whisper_context_;
  std::unique_ptr<whisper::State> whisper_state_;
  std::optional<std::filesystem::path> vad_model_path_;
  std::optional<std::string> model_name_;
  ThreadPreference thread_preference_;
};

// The greedy full-decoding record of one dictation of n_samples 16 kHz samples (voice-activity
// fields aside).
whisper::FullParams dictation_params(size_t n_samples, unsigned threads);

// The text of a decode: segment bytes made valid UTF-8, joined with a space where neither side
// has one, white space collapsed to single spaces and trimmed.
std::string join_segment_texts(std::span<const std::string> segments);

}  // namespace audio
