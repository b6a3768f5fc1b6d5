// Converting 10 s of device-rate audio to 16 kHz, as the dictation stop does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "audio/processor.hpp"

namespace {

void BM_Resample10s(benchmark::State& state) {
  const auto from = static_cast<uint32_t>(state.range(0));
  std::vector<float> input(from * 10);
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / from));
  for (auto _ : state) {
    auto out = audio::AudioProcessor::resample_audio(input, from, 16000);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Resample10s)->Arg(48000)->Arg(44100)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
