// The speech engine's public interface: a context (one loaded model), decoding states on it, the
// full-decoding parameter record and the whole-buffer transcription.
#pragma once

#include <cfloat>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "whisper/compute.hpp"
#include "whisper/decoding.hpp"
#include "whisper/diagnostics.hpp"
#include "whisper/mel.hpp"
#include "whisper/model.hpp"

namespace whisper {

enum class SamplingStrategy { Greedy, BeamSearch };

struct VadParams {
  float threshold = 0.5f;
  int min_speech_duration_ms = 250;
  int min_silence_duration_ms = 100;
  float max_speech_duration_s = FLT_MAX;
  int speech_pad_ms = 30;
  float samples_overlap = 0.1f;
};

// The full-decoding record: the decoding options plus what the engine around them reads.
struct FullParams : DecodeOptions {
  SamplingStrategy strategy = SamplingStrategy::Greedy;
  int n_threads = 4;
  bool no_context = true;
  bool print_special = false;
  bool print_progress = true;
  bool print_realtime = false;
  bool print_timestamps = true;
  bool token_timestamps = false;
  int max_len = 0;
  int audio_ctx = 0;  // 0 = the model's full audio context (the only one this engine runs)
  int best_of = 1;    // one decoder per attempt: the engine runs greedy best-of-1
  std::optional<std::string> language = std::string("en");  // nullopt, "" or "auto": detect

  // Carried for callers that configure voice activity; the whole-buffer decode does not apply it.
  bool vad = false;
  std::optional<std::filesystem::path> vad_model_path;
  VadParams vad_params;
};

FullParams full_default_params(SamplingStrategy strategy);

// Accelerator requests are accepted and recorded; this engine computes on the CPU.
struct ContextParams {
  bool use_gpu = true;
  bool flash_attn = true;
  int gpu_device = 0;
  bool dtw_token_timestamps = false;
  int dtw_n_top = -1;
  size_t dtw_mem_size = 128u * 1024 * 1024;
};
ContextParams context_default_params();

// One loaded model and the token tables its decoding needs. Shared by every state made from it.
class Context {
 public:
  static std::expected<std::shared_ptr<const Context>, std::string> load(
      const std::filesystem::path& path, const ContextParams& params);

  const Model& model() const { return *model_; }
  const std::shared_ptr<const Model>& model_ptr() const { return model_; }
  const TokenTables& tables() const { return tables_; }
  const ContextParams& params() const { return params_; }
  bool is_multilingual() const { return model_->vocab().is_multilingual(); }

 private:
  Context() = default;
  std::shared_ptr<const Model> model_;
  TokenTables tables_;
  ContextParams params_;
};

// Null when the file cannot be read as a model (the cause goes to the log).
std::shared_ptr<const Context> init_from_file_with_params_no_state(const std::filesystem::path& path,
                                                                   const ContextParams& params);

class State;
int full_with_state(const Context& ctx, State& state, const FullParams& params,
                    std::span<const float> samples);
int lang_auto_detect_with_state(const Context& ctx, State& state, int offset_ms, int n_threads,
                                float* lang_probs);
int pcm_to_mel_with_state(const Context& ctx, State& state, std::span<const float> samples,
                          int n_threads);

// Scratch buffers, caches, the last results and the random generator of one decoding session.
// Holds a share of its context; one decode at a time.
class State {
 public:
  explicit State(std::shared_ptr<const Context> ctx);

  const Context& context() const { return *ctx_; }
  const std::vector<Segment>& segments() const { return segments_; }
  int lang_id() const { return lang_id_; }
  const DecodeStats& last_stats() const { return stats_; }

  // Sizes and touches every scratch buffer and cache of a decode with n_threads threads, so that
  // the next transcription runs as fast as a repeated one. False (cause logged) when memory runs out.
  bool warm_up(int n_threads);
  // Gives the scratch buffers, caches and the last log-mel back to the system; the results stay.
  // A later transcription grows them again and gives the same tokens.
  void release_memory();

 private:
  friend int full_with_state(const Context&, State&, const FullParams&, std::span<const float>);
  friend int lang_auto_detect_with_state(const Context&, State&, int, int, float*);
  friend int pcm_to_mel_with_state(const Context&, State&, std::span<const float>, int);
  std::shared_ptr<const Context> ctx_;
  Compute compute_;
  Mel mel_;
  std::mt19937 rng_{0};  // seeded once; successive calls draw on
  std::vector<Segment> segments_;
  std::vector<int32_t> prompt_past_;
  int lang_id_ = 0;
  DecodeStats stats_;
};

std::unique_ptr<State> init_state(std::shared_ptr<const Context> ctx);


// Transcribes 16 kHz mono samples into the state's segments. 0 on success (possibly with no
// segments); any other value is a failure whose cause goes to the log.
int full_with_state(const Context& ctx, State& state, const FullParams& params,
                    std::span<const float> samples);

int full_n_segments_from_state(const State& state);
// NUL-terminated bytes of segment i (may be invalid UTF-8); null when out of range.
const char* full_get_segment_text_from_state(const State& state, int i);
int64_t full_get_segment_t0_from_state(const State& state, int i);  // centiseconds
int64_t full_get_segment_t1_from_state(const State& state, int i);
int full_lang_id_from_state(const State& state);

// Detects the language of the state's current mel at `offset_ms`; returns the language id or a
// negative value; fills `lang_probs` (lang_max_id() + 1 values) when given.
int lang_auto_detect_with_state(const Context& ctx, State& state, int offset_ms, int n_threads,
                                float* lang_probs);

// Computes the state's mel from samples (for detection without a full decode).
int pcm_to_mel_with_state(const Context& ctx, State& state, std::span<const float> samples,
                          int n_threads);

}  // namespace whisper
