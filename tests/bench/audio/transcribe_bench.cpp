// Whole dictation transcriptions through AudioProcessor: load a model, transcribe a WAV file with
// the dictation parameters several times (each warmed up before and released after, as a dictation
// is), print the warm-up and the time, encoder passes, tokens and peak memory.
//
//   whisper_transcribe_bench [model.bin|tiny|base|small|medium|large|-] [clip.wav|-] [runs] [threads]
//
// Defaults: the micro-f16 fixture model and the 11 s fixture clip, 3 runs, the catalogue-free
// thread rule (at most 4). A size name benchmarks a random-weight model of that shape.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "audio/processor.hpp"
#include "common/log.hpp"
#include "tests/support/whisper/model_writer.hpp"
#include "tests/support/whisper/wav_file.hpp"

namespace {

// A model path, or a standard size name ("tiny", "base", ...): a random-weight f16 model of that
// shape, written once to the temporary folder.
std::string model_file(const std::string& arg) {
  const auto shape = whisper::test_files::standard_size(arg);
  if (!shape) return arg;
  const auto path = std::filesystem::temp_directory_path() / ("scrivlet-bench-" + arg + "-f16.bin");
  if (!std::filesystem::exists(path)) {
    std::printf("writing a random %s model to %s\n", arg.c_str(), path.c_str());
    if (auto written = whisper::test_files::write_random_model(path, *shape); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return {};
    }
  }
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fixtures = SCRIVLET_FIXTURES_DIR;
  auto arg = [&](int i, const std::string& fallback) {
    return argc > i && std::string(argv[i]) != "-" ? std::string(argv[i]) : fallback;
  };
  const std::string model = model_file(arg(1, fixtures + "/whisper/models/micro-f16.bin"));
  const std::string clip = arg(2, fixtures + "/whisper/audio/jfk.wav");
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::optional<uint32_t> threads;
  if (argc > 4) threads = static_cast<uint32_t>(std::max(1, std::atoi(argv[4])));

  common::logger("app_lib::audio::processor")->set_level(spdlog::level::warn);  // figures only
  const auto samples = whisper::test_files::read_wav(clip);
  if (samples.empty()) {
    std::fprintf(stderr, "cannot read %s\n", clip.c_str());
    return 1;
  }
  audio::AudioProcessor processor([threads](std::string_view) { return threads; });
  auto t = std::chrono::steady_clock::now();
  if (auto loaded = processor.load_whisper_model(model); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  std::printf("model %s: loaded in %.1f ms\n", model.c_str(), seconds_since(t) * 1000);
  std::printf("clip %s: %.2f s, %u threads\n", clip.c_str(), samples.size() / 16000.0,
              processor.decoding_threads());
  for (int run = 1; run <= runs; ++run) {
    // Each run as a dictation goes: the warm-up at the key press, the transcription, the release.
    t = std::chrono::steady_clock::now();
    processor.warm_up();
    const double warm_up_ms = seconds_since(t) * 1000;
    t = std::chrono::steady_clock::now();
    auto text = processor.transcribe_audio_samples(samples);
    const double s = seconds_since(t);
    processor.release_memory();
    if (!text) {
      std::fprintf(stderr, "run %d failed: %s\n", run, text.error().c_str());
      return 1;
    }
    const auto& st = processor.whisper_state()->last_stats();
    std::printf("run %d: warm-up %.1f ms, %.3f s total (encoder %.0f ms, decoder %.0f ms, rest %.0f ms), %d encoder "
                "passes, %d decoder calls, %d tokens sampled, %d fallbacks, %zu characters\n",
                run, warm_up_ms, s, st.encode_ms, st.decode_ms, s * 1000 - st.encode_ms - st.decode_ms,
                st.encode_passes, st.decode_calls, st.sampled_tokens, st.fallbacks, text->size());
  }
  std::printf("peak RSS: %ld MB\n", peak_rss_mb());
  return 0;
}
