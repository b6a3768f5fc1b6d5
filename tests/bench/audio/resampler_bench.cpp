// Converting 10 s of device-rate audio to 16 kHz, as the dictation stop does; and 10 s of a file
// with the file path's long filter, whole and as the decoder hands it over (4096-sample pieces).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "audio/file_decoder.hpp"
#include "audio/processor.hpp"
#include "audio/resampler.hpp"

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
  // Items are input samples, so a rate of 48000 counts 480,000 per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
// Covers an exact 3:1 reduction, a fractional one (44100 / 16000 = 2.75625) and, at 8000, a
// doubling of the rate.
BENCHMARK(BM_Resample10s)->Arg(48000)->Arg(44100)->Arg(8000)->Unit(benchmark::kMillisecond);

// A 440 Hz sine at half of full scale, built outside the timed loops of the two file benchmarks.
std::vector<float> tone_10s(uint32_t rate) {
  std::vector<float> input(rate * 10);
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
  return input;
}

void BM_FileResampleWhole10s(benchmark::State& state) {
  const auto from = static_cast<uint32_t>(state.range(0));
  const auto input = tone_10s(from);
  for (auto _ : state) {
    // The ratio is output over input: 16000 / 48000 = 1/3. Creation sits inside the loop, so setup
    // counts towards the time.
    auto r = audio::SincResampler::create(16000.0 / from, 2.0, input.size(), audio::kFileResampling);
    auto out = r->process(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_FileResampleWhole10s)->Arg(48000)->Unit(benchmark::kMillisecond);

void BM_FileResampleStream10s(benchmark::State& state) {
  const auto from = static_cast<uint32_t>(state.range(0));
  const auto input = tone_10s(from);
  for (auto _ : state) {
    auto stream = audio::SincStream::create(16000.0 / from, audio::kFileResampling);
    // Starts empty in each iteration, so its growth is timed along with the filtering.
    std::vector<float> out;
    // At 48000 this makes 118 pushes: 117 of 4096 samples, then the last 768. The min keeps
    // subspan within the input.
    for (size_t at = 0; at < input.size(); at += 4096)
      stream->push(std::span(input).subspan(at, std::min<size_t>(4096, input.size() - at)), out);
    // Comes after the last push and takes the same output vector.
    stream->finish(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_FileResampleStream10s)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

}  // namespace
