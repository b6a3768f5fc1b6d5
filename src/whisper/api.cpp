/*
 * Loads a shared, read-only context and runs transcriptions on separate states. A run checks its
 * parameters, turns the samples into a mel spectrogram kept in the state, and decodes it through
 * an adapter over the state's compute. Segments, language and statistics are then stored in the
 * state, where the accessor functions read them. Failures come back as null, false or an error
 * code, and those found here are also logged.
 */
#include <malloc.h>

#include <algorithm>
#include <thread>

#include "whisper/whisper.hpp"

namespace whisper {
namespace {

// The decoding driver's view of a state: encoder and decoder of the model over the state's mel.
class ComputeLogits final : public LogitsSource {
 public:
  // Keeps references to the compute and the mel, so both must outlive it. The functions below
  // create one on the stack for a single call, over members of the state.
  ComputeLogits(Compute& compute, const Mel& mel, int threads)
      : compute_(compute), mel_(mel), threads_(threads) {}
  std::expected<void, std::string> encode(int seek) override {
    return compute_.encode(mel_, seek, threads_);
  }
  std::expected<std::span<const float>, std::string> decode_rows(std::span<const int32_t> tokens, int n_past,
                                                                std::span<const int> rows) override {
    return compute_.decode(tokens, n_past, threads_, rows);
  }

 private:
  Compute& compute_;
  const Mel& mel_;
  int threads_;
};

DecodeSetup setup_of(const Context& ctx) {
  const HParams& hp = ctx.model().hparams();
  return DecodeSetup{ctx.model().vocab(), ctx.tables(),
                     ModelShape{hp.n_audio_ctx, hp.n_text_ctx, hp.n_text_layer, hp.n_vocab}};
}

// Brings any request into the range from 1 to the hardware's thread count: with 8 hardware
// threads, 0 becomes 1 and 16 becomes 8. hardware_concurrency may return 0 when the count is
// unknown, which is taken as 1.
int clamp_threads(int n) {
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(n, 1, std::max(hw, 1));
}

}  // namespace

ContextParams context_default_params() { return {}; }

std::expected<std::shared_ptr<const Context>, std::string> Context::load(
    const std::filesystem::path& path, const ContextParams& params) {
  auto model = Model::load(path);
  if (!model) return std::unexpected(model.error());
  std::shared_ptr<Context> ctx(new Context());
  // The model has to be in place first, because the token tables are built from its vocabulary.
  ctx->model_ = std::move(*model);
  ctx->tables_ = TokenTables::build(ctx->model_->vocab());
  ctx->params_ = params;
  // The load's temporaries (header strings, the token lookup built above) go back to the system
  // now rather than staying in the heap while the model waits, often for hours.
  ::malloc_trim(0);
  return ctx;
}

// Turns the error of Context::load into a log line and a null pointer, for callers that only test
// for null.
std::shared_ptr<const Context> init_from_file_with_params_no_state(const std::filesystem::path& path,
                                                                   const ContextParams& params) {
  auto ctx = Context::load(path, params);
  if (!ctx) {
    log_message(LogLevel::Error, "failed to load model from '" + path.string() + "': " + ctx.error());
    return nullptr;
  }
  return *ctx;
}

// compute_ is built from ctx_, not from the parameter, which has already been moved from. This
// needs ctx_ to be declared before compute_. Sharing ownership keeps the context alive as long as
// the state.
State::State(std::shared_ptr<const Context> ctx)
    : ctx_(std::move(ctx)), compute_(ctx_->model_ptr()) {}

bool State::warm_up(int n_threads) {
  auto warmed = compute_.warm_up(clamp_threads(n_threads));
  if (!warmed) log_message(LogLevel::Error, "failed to warm up the decoding state: " + warmed.error());
  return warmed.has_value();
}

// The segments, language and statistics of the last run stay readable. The mel is gone, so
// language detection needs pcm_to_mel_with_state again first.
void State::release_memory() {
  compute_.release();
  mel_ = Mel{};
}

std::unique_ptr<State> init_state(std::shared_ptr<const Context> ctx) {
  if (!ctx) return nullptr;
  try {
    return std::make_unique<State>(std::move(ctx));
  } catch (const std::exception& e) {  // no memory or no threads for the state's buffers
    log_message(LogLevel::Error, std::string("failed to create the decoding state: ") + e.what());
    return nullptr;
  }
}

FullParams full_default_params(SamplingStrategy strategy) {
  FullParams p;
  p.strategy = strategy;
  // At most four threads by default: a machine with 2 uses 2, one with 16 uses 4, and an unknown
  // count gives 1.
  p.n_threads = std::min(4, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return p;
}

int pcm_to_mel_with_state(const Context& ctx, State& state, std::span<const float> samples,
                          int n_threads) {
  state.mel_ = log_mel_spectrogram(ctx.model(), samples, clamp_threads(n_threads));
  // The mel must have the number of bands the model expects and at least one frame. The code -2
  // tells this failure from the -1 of refused parameters.
  if (state.mel_.n_mel != ctx.model().hparams().n_mels || state.mel_.n_len <= 0) {
    log_message(LogLevel::Error, "failed to compute log mel spectrogram");
    return -2;
  }
  return 0;
}

// Works on the mel already in the state, so pcm_to_mel_with_state must have run before. The offset
// is turned into frames of 10 ms: 2500 ms becomes frame 250. The one return value holds either the
// language id or the error's code.
int lang_auto_detect_with_state(const Context& ctx, State& state, int offset_ms, int n_threads,
                                float* lang_probs) {
  ComputeLogits source(state.compute_, state.mel_, clamp_threads(n_threads));
  auto id = detect_language(setup_of(ctx), source, offset_ms / 10, state.mel_.n_len_org, lang_probs);
  return id ? *id : id.error().code;
}

int full_with_state(const Context& ctx, State& state, const FullParams& params,
                    std::span<const float> samples) {
  // Cleared before any check, so a refused or failed run does not leave the segments of an earlier
  // one to be read as its own. The language id keeps its old value until a run succeeds.
  state.segments_.clear();
  state.stats_ = {};
  // Contexts are compared by address, because the state's compute was built on its own context's
  // model while the vocabulary and sizes come from `ctx`.
  if (&state.context() != &ctx) {
    log_message(LogLevel::Error, "the state belongs to another context");
    return -1;
  }
  if (params.strategy != SamplingStrategy::Greedy || params.best_of > 1) {
    log_message(LogLevel::Error, "only greedy decoding with one decoder is supported");
    return -1;
  }
  // Zero stands for the model's own audio context, so zero and that exact size are both accepted.
  if (params.audio_ctx != 0 && params.audio_ctx != ctx.model().hparams().n_audio_ctx) {
    log_message(LogLevel::Error, "a reduced audio context is not supported");
    return -1;
  }

  DecodeOptions opt = params;
  // Only the language text decides: an id already set in the parameters is dropped. A missing,
  // empty or "auto" language leaves the id unset, and an unknown name ends the run instead of
  // falling back to "auto".
  opt.language_id.reset();
  if (params.language && !params.language->empty() && *params.language != "auto") {
    const int id = lang_id(*params.language);
    if (id < 0) {
      log_message(LogLevel::Error, "unknown language '" + *params.language + "'");
      return -1;
    }
    opt.language_id = id;
  }

  const int threads = clamp_threads(params.n_threads);
  if (int rc = pcm_to_mel_with_state(ctx, state, samples, threads); rc != 0) return rc;
  // Without no_context, the prompt kept from the previous run goes into this one. It is cleared
  // only after the mel succeeded, so a failure there leaves it as it was.
  if (params.no_context) state.prompt_past_.clear();

  ComputeLogits source(state.compute_, state.mel_, threads);
  auto result = decode_full(setup_of(ctx), opt, source, state.mel_.n_len_org, state.rng_,
                            state.prompt_past_);
  if (!result) return result.error().code;
  state.segments_ = std::move(result->segments);
  state.lang_id_ = result->lang_id;
  state.stats_ = result->stats;
  return 0;
}

int full_n_segments_from_state(const State& state) {
  return static_cast<int>(state.segments().size());
}

// The pointer leads into the segment's own string and is not a copy. The next full_with_state on
// this state clears the segments and makes it invalid, so callers that need the text longer must
// copy it.
const char* full_get_segment_text_from_state(const State& state, int i) {
  if (i < 0 || i >= full_n_segments_from_state(state)) return nullptr;
  return state.segments()[i].text.c_str();
}

// An index out of range gives 0, which is also a valid start time, so callers should check the
// index against the segment count.
int64_t full_get_segment_t0_from_state(const State& state, int i) {
  if (i < 0 || i >= full_n_segments_from_state(state)) return 0;
  return state.segments()[i].t0;
}

int64_t full_get_segment_t1_from_state(const State& state, int i) {
  if (i < 0 || i >= full_n_segments_from_state(state)) return 0;
  return state.segments()[i].t1;
}

int full_lang_id_from_state(const State& state) { return state.lang_id(); }

}  // namespace whisper
