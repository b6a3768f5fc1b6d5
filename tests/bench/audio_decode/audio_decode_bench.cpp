// Decoding a 30-second file to 16 kHz mono: the container and codec cost and, for other
// rates, the windowed-sinc conversion that dominates it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

#include "audio/file_decoder.hpp"
#include "common/log.hpp"
#include "tests/unit/audio_decode/audio_fixtures.hpp"

namespace {

using namespace audio_fixtures;

constexpr double kSeconds = 30.0;

// The folder is made once, on the first call, and nothing here removes it, so the test files in it
// carry over from one run of the benchmark to the next.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "scrivlet-audio-decode-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The name holds only the rate and the channel count, and a file that exists is used as it is.
// After a change to kSeconds or the tone, the old files must be deleted to have any effect.
fs::path wav_file(uint32_t rate, int channels) {
  fs::path file = bench_dir() / fmt::format("tone-{}-{}.wav", rate, channels);
  if (!fs::exists(file))
    write_bytes(file, wav_bytes(kPcm, 16, rate, static_cast<uint16_t>(channels),
                                s16_data(to_s16(sine(440, rate, channels, kSeconds)))));
  return file;
}

// `name` alone decides whether a file is reused, so each combination of container, encoder and
// rate needs a name of its own.
fs::path encoded_file(const char* name, const char* container, const char* encoder, int rate) {
  fs::path file = bench_dir() / name;
  if (!fs::exists(file)) encode_with_ffmpeg(file, container, encoder, rate, 2, sine(440, rate, 2, kSeconds));
  return file;
}

void run(benchmark::State& state, const fs::path& file) {
  common::logger("app_lib::audio::processor")->set_level(spdlog::level::warn);
  // The decoder module of this build, which does not lie beside this executable.
  ::setenv("SCRIVLET_AUDIO_DECODER", SCRIVLET_AUDIO_DECODER_MODULE, 0);
  size_t samples = 0;
  for (auto _ : state) {
    auto decoded = audio::load_audio_file(file);
    // The return leaves the loop after an error and also skips the counters, which would have no
    // decoded audio behind them.
    if (!decoded) {
      state.SkipWithError(decoded.error().c_str());
      return;
    }
    samples = decoded->size();
    benchmark::DoNotOptimize(decoded->data());
  }
  // ru_maxrss is in KiB on Linux and is the peak of the whole process. It never falls, so a later
  // benchmark also shows the peak of the earlier ones.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["out_samples"] = static_cast<double>(samples);
  // kIsRate divides by the measured time: 10 iterations in 2 s give 30 * 10 / 2 = 150 seconds of
  // audio per second.
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The file is made while the arguments are evaluated, before the timed loop starts.
void BM_Wav16kMono(benchmark::State& s) { run(s, wav_file(16000, 1)); }
void BM_Wav44kStereo(benchmark::State& s) { run(s, wav_file(44100, 2)); }
void BM_Wav48kStereo(benchmark::State& s) { run(s, wav_file(48000, 2)); }
void BM_Mp3_44kStereo(benchmark::State& s) { run(s, encoded_file("tone.mp3", "mp3", "libmp3lame", 44100)); }
void BM_M4a_44kStereo(benchmark::State& s) { run(s, encoded_file("tone.m4a", "mp4", "aac", 44100)); }

BENCHMARK(BM_Wav16kMono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wav44kStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wav48kStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3_44kStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_M4a_44kStereo)->Unit(benchmark::kMillisecond);

}  // namespace
