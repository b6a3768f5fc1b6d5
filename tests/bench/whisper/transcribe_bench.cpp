// whisper_bench mode "transcribe": whole transcriptions with the dictation parameters, as the app runs
// them: model load until the decoding state is ready, the warm-up a recording's start does, the first
// call after them and the calls after it, their text and, on request, their token ids (so a check can compare token sequences).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "audio/processor.hpp"
#include "bench_options.hpp"
#include "whisper/whisper.hpp"

namespace whisper::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void print_result(const State& state, bool token_ids) {
  for (const Segment& s : state.segments()) {
    std::printf("  [%lld-%lld cs] %s\n", static_cast<long long>(s.t0), static_cast<long long>(s.t1), s.text.c_str());
    if (!token_ids) continue;
    std::printf("  tokens:");
    for (const TokenData& t : s.tokens) std::printf(" %d", t.id);
    std::printf("\n");
  }
}

}  // namespace

int run_transcribe(const Options& o, const std::filesystem::path& model_path, std::vector<float> samples) {
  float peak = 0.0f;  // peak-normalised as the speech engine does before every call
  for (float s : samples) peak = std::max(peak, std::abs(s));
  if (peak > 0.0f)
    for (float& s : samples) s /= peak;

  auto t0 = Clock::now();
  auto ctx = init_from_file_with_params_no_state(model_path, context_default_params());
  if (!ctx) return 1;
  const double context_ms = ms_since(t0);
  auto state = init_state(ctx);
  if (!state) return 1;
  std::printf("load: %.1f ms (model %.1f ms, state %.1f ms)\n", ms_since(t0), context_ms, ms_since(t0) - context_ms);

  FullParams params = audio::dictation_params(samples.size(), unsigned(o.threads));
  if (o.temperature) params.temperature = *o.temperature;
  if (!o.fallback) params.temperature_inc = 0.0f;
  std::printf("threads: %d, %.2f s of audio, temperature %.1f\n", params.n_threads, double(samples.size()) / 16000.0,
              double(params.temperature));

  t0 = Clock::now();
  if (!state->warm_up(params.n_threads)) return 1;
  std::printf("warm-up: %.1f ms\n", ms_since(t0));

  double first_ms = 0.0, warm_total = 0.0, warm_best = 1e300;
  for (int call = 0; call <= o.runs; ++call) {
    t0 = Clock::now();
    if (full_with_state(*ctx, *state, params, samples) != 0) {
      std::fprintf(stderr, "transcription failed\n");
      return 1;
    }
    const double ms = ms_since(t0);
    const DecodeStats& st = state->last_stats();
    std::printf("%s: %.1f ms (encoder %.1f ms in %d passes, decoder %.1f ms in %d calls, %d tokens, %d fallbacks)\n",
                call == 0 ? "first call" : ("call " + std::to_string(call + 1)).c_str(), ms, st.encode_ms,
                st.encode_passes, st.decode_ms, st.decode_calls, st.sampled_tokens, st.fallbacks);
    if (call == 0) {
      first_ms = ms;
      print_result(*state, o.token_ids);
    }
    if (call > 0) {
      warm_total += ms;
      warm_best = std::min(warm_best, ms);
    }
  }
  if (o.runs > 0)
    std::printf("later calls: mean %.1f ms, best %.1f ms; first call / mean %.2f\n", warm_total / o.runs, warm_best,
                first_ms * o.runs / warm_total);
  std::printf("peak memory: %.1f MB\n", peak_rss_mb());
  return 0;
}

}  // namespace whisper::bench
