// The decoding driver: language detection, prompts, logit filters, sampling, temperature
// fallback, segments and the sliding window over the mel frames.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "whisper/languages.hpp"
#include "whisper/model.hpp"

namespace whisper {

// Where the driver gets its numbers. The real source runs the encoder and decoder of a model
// (ComputeLogits); tests script the logits.
class LogitsSource {
 public:
  virtual ~LogitsSource() = default;
  // Encodes the 30 s window starting at mel frame `seek`.
  virtual std::expected<void, std::string> encode(int seek) = 0;
  // Decodes `tokens` after `n_past` cached positions (0 clears the cache) and returns the
  // logits of the tokens at `rows` (indices into `tokens`; n_vocab values each, in that order),
  // valid until the next call.
  virtual std::expected<std::span<const float>, std::string> decode_rows(std::span<const int32_t> tokens,
                                                                        int n_past,
                                                                        std::span<const int> rows) = 0;
  // The logits of the last token.
  std::expected<std::span<const float>, std::string> decode(std::span<const int32_t> tokens, int n_past) {
    const int last = static_cast<int>(tokens.size()) - 1;
    return decode_rows(tokens, n_past, {&last, 1});
  }
};

// One sampled token.
struct TokenData {
  int32_t id = 0;
  int32_t tid = 0;      // most probable timestamp at this step
  float p = 0.0f;       // probability under the filtered distribution
  float plog = 0.0f;    // its log
  float pt = 0.0f;      // probability of tid among the timestamps
  float ptsum = 0.0f;   // total timestamp probability
};

struct Segment {
  int64_t t0 = 0;  // centiseconds
  int64_t t1 = 0;
  std::string text;  // raw token bytes, may be invalid UTF-8
  float no_speech_prob = 0.0f;
  std::vector<TokenData> tokens;
};

// Token ids the filters need that are found by their text, computed once per vocabulary.
struct TokenTables {
  int32_t space = -1;               // " "
  std::vector<int32_t> non_speech;  // symbols and music signs, alone and after a space; " -", " '"
  static TokenTables build(const Vocab& vocab);
};

struct DecodeOptions {
  int n_max_text_ctx = 16384;
  int offset_ms = 0;
  int duration_ms = 0;
  bool translate = false;
  bool no_timestamps = false;
  bool single_segment = false;
  int max_tokens = 0;  // per segment; 0 = no limit
  std::optional<int> language_id;  // nullopt = detect
  bool detect_language = false;  // stop after detection
  bool suppress_blank = true;
  bool suppress_nst = false;
  float temperature = 0.0f;
  float max_initial_ts = 1.0f;
  float length_penalty = -1.0f;
  float temperature_inc = 0.2f;
  float entropy_thold = 2.4f;
  float logprob_thold = -1.0f;
  float no_speech_thold = 0.6f;
};

// Counters of one call, for diagnostics and benchmarks.
struct DecodeStats {
  int encode_passes = 0;
  int decode_calls = 0;
  int sampled_tokens = 0;
  int fallbacks = 0;
  double encode_ms = 0.0;  // inside the source's encode and decode calls
  double decode_ms = 0.0;
};

struct DecodeFailure {
  int code;  // the negative value the full decode returns
  std::string message;
};

struct ModelShape {
  int n_audio_ctx = 1500;
  int n_text_ctx = 448;
  int n_text_layer = 4;
  int n_vocab = 0;
};

// Everything the filters and the driver read but never change.
struct DecodeSetup {
  const Vocab& vocab;
  const TokenTables& tables;
  ModelShape shape;
};

// The filtered distribution of one step.
struct StepDistribution {
  std::vector<float> logits;    // scaled and filtered
  std::vector<float> logprobs;  // log-softmax of logits
  std::vector<float> probs;
  std::vector<double> cumulative;  // scratch of a random draw
};

// The decoding history of one attempt that the filters look at.
struct StepContext {
  std::span<const TokenData> tokens;  // sampled so far in this attempt
  bool has_ts = false;                // a timestamp above 0.00 s was sampled
  int seek_delta = 0;                 // frames advanced by the last such timestamp
};

// Scales raw logits by the temperature and applies every filter, giving the step's distribution.
void process_logits(const DecodeSetup& setup, const DecodeOptions& opt, std::span<const float> raw,
                    float temperature, const StepContext& step, StepDistribution& out);

// Most probable token (best) or a draw from the distribution.
TokenData sample_token(const DecodeSetup& setup, StepDistribution& dist, bool best, std::mt19937& rng);

// The index std::discrete_distribution<int>(probs) of the GNU C++ library draws from `rng`: the same
// sums in the same order and the same uniform number, without the distribution's two allocations of
// the size of `probs` per draw. `cumulative` is scratch.
int discrete_draw(std::span<const float> probs, std::vector<double>& cumulative, std::mt19937& rng);

// Temperatures of the attempts, accumulated in 32-bit float as the defaults expect.
std::vector<float> attempt_temperatures(float temperature, float increment);

// Ranks the 100 language entries after [sot] at frame `seek` of audio with `n_len_org` real
// frames; returns the language id and fills `probs` (100 values) when given.
std::expected<int, DecodeFailure> detect_language(const DecodeSetup& setup, LogitsSource& source,
                                                  int seek, int n_len_org, float* probs);

struct FullResult {
  std::vector<Segment> segments;
  int lang_id = 0;
  DecodeStats stats;
};

// One whole transcription of audio whose mel has `n_len_org` real frames: language detection,
// the short-input rules, then window after window. `prompt_past` carries the text history (the
// caller clears it for no-context decoding); `rng` is the state's generator.
std::expected<FullResult, DecodeFailure> decode_full(const DecodeSetup& setup,
                                                     const DecodeOptions& opt, LogitsSource& source,
                                                     int n_len_org, std::mt19937& rng,
                                                     std::vector<int32_t>& prompt_past);

}  // namespace whisper
