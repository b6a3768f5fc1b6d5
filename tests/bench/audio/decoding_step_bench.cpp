// The driver's own work per sampled token (filters, softmax, sampling) on a full multilingual
// vocabulary, apart from the decoder pass that produces the logits.
#include <benchmark/benchmark.h>

#include <random>

#include "whisper/decoding.hpp"

namespace {

whisper::Vocab multilingual_vocab() {
  whisper::Vocab v;
  v.n_vocab = 51865;
  v.token_eot = 50257, v.token_sot = 50258, v.token_translate = 50358, v.token_transcribe = 50359;
  v.token_solm = 50360, v.token_prev = 50361, v.token_nosp = 50362, v.token_not = 50363;
  v.token_beg = 50364;
  for (int i = 0; i < v.n_vocab; ++i) v.id_to_token.push_back(i == 220 ? std::string(" ") : std::to_string(i));
  return v;
}

void BM_DecodingStep(benchmark::State& state) {
  const float temperature = static_cast<float>(state.range(0)) / 10.0f;
  static const whisper::Vocab vocab = multilingual_vocab();
  static const whisper::TokenTables tables = whisper::TokenTables::build(vocab);
  const whisper::DecodeSetup setup{vocab, tables, whisper::ModelShape{1500, 448, 4, vocab.n_vocab}};
  std::mt19937 gen(1);
  std::normal_distribution<float> normal(0.0f, 0.4f);  // as flat as the random test models
  std::vector<float> logits(vocab.n_vocab);
  for (float& l : logits) l = normal(gen);
  whisper::DecodeOptions opt;
  opt.suppress_nst = true;
  std::vector<whisper::TokenData> history = {whisper::TokenData{100}};
  whisper::StepDistribution dist;
  std::mt19937 rng(0);
  for (auto _ : state) {
    whisper::process_logits(setup, opt, logits, temperature, {history, false, 3000}, dist);
    auto token = whisper::sample_token(setup, dist, temperature <= 0.0f, rng);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_DecodingStep)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
