// whisper_bench: prints the speech engine's figures for one model and thread count.
//   mode "gemm": see gemm_bench.cpp.
//   mode "transcribe": see transcribe_bench.cpp.
//   mode "engine": model load, log-mel time, the scratch warm-up, the first encoder pass and decoder step
//   after them,
//   encoder time per 30 s window, decoder time per token (mean over positions 0..N-1), peak memory;
//   optionally dumps a clip's log-mel and first-step logits.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "bench_options.hpp"
#include "whisper/compute.hpp"
#include "whisper/mel.hpp"
#include "whisper/model.hpp"
#include "whisper/model_weights.hpp"
#include "tests/support/whisper/model_writer.hpp"
#include "tests/support/whisper/wav_file.hpp"

namespace whisper::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Raw floats in the machine's byte order, with no header. A file that cannot be opened leaves the
// stream failed, so the write does nothing and the result is false.
bool write_floats(const std::filesystem::path& p, const float* data, size_t n) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(n * sizeof(float)));
  return bool(out);
}

// A model file to benchmark: the given one, or a freshly generated random one removed at exit.
class ModelFile {
 public:
  // temp_ is set only when neither --model nor --keep named a file, so a user's own file is never
  // deleted.
  ~ModelFile() {
    if (!temp_.empty()) std::filesystem::remove(temp_);
  }
  std::expected<std::filesystem::path, std::string> prepare(const Options& o) {
    if (!o.model.empty()) return o.model;
    auto shape = test_files::standard_size(o.generate);
    if (!shape) return std::unexpected("unknown model size " + o.generate);
    bool known = false;
    // The codes have gaps, so they are listed one by one; --type must equal the name type_name
    // gives for one of them.
    for (int code : {0, 1, 2, 3, 6, 7, 8}) {
      if (kernels::type_name(kernels::WeightType(code)) == o.type) {
        shape->wtype = kernels::WeightType(code);
        known = true;
      }
    }
    if (!known) return std::unexpected("unknown weight type " + o.type);
    std::filesystem::path out = o.keep;
    if (out.empty()) {
      // temp_ is set before the file is written, so a partly written model is also removed if
      // writing fails. The process id keeps parallel runs from sharing a file.
      out = temp_ = std::filesystem::temp_directory_path() /
                    ("whisper-bench-" + o.generate + "-" + o.type + "-" + std::to_string(getpid()) + ".bin");
    }
    const auto t0 = Clock::now();
    if (auto w = test_files::write_random_model(out, *shape); !w) return std::unexpected(w.error());
    std::printf("generated %s %s model in %.0f ms (%.1f MB)\n", o.generate.c_str(), o.type.c_str(), ms_since(t0),
                double(std::filesystem::file_size(out)) / 1e6);
    return out;
  }

 private:
  std::filesystem::path temp_;
};

// Takes --wav first, then the fixture clip if it exists, then a synthetic tone, so there are
// samples even without any audio file.
std::vector<float> clip_samples(const Options& o) {
  std::filesystem::path wav = o.wav;
  if (wav.empty() && std::filesystem::exists(std::filesystem::path(SCRIVLET_FIXTURES_DIR) / "whisper/audio/jfk.wav"))
    wav = std::filesystem::path(SCRIVLET_FIXTURES_DIR) / "whisper/audio/jfk.wav";
  if (!wav.empty()) return test_files::read_wav(wav);
  std::vector<float> s(16000 * 11);  // 11 s of a gliding tone when no clip is at hand
  // The phase grows by 0.02 + 2e-6 * i radians per sample: about 51 Hz at the start and, at i =
  // 176000, 0.372 radians or about 947 Hz.
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * float(std::sin(0.02 * double(i) + 1e-6 * double(i) * double(i)));
  return s;
}

// Runs the stages in the order the engine needs them: load, log-mel, state, warm-up, encode,
// decode. The decoder attends to the encoder's output, so an encoder pass has to come before the
// first prompt. Each stage restarts t0, so a new step placed between a restart and its print would
// be counted in that stage.
int run_engine(const Options& o, const std::filesystem::path& path) {
  auto t0 = Clock::now();
  auto loaded = Model::load(path);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  const std::shared_ptr<const Model> model = *loaded;
  const HParams& hp = model->hparams();
  const Vocab& vocab = model->vocab();
  const double load_ms = ms_since(t0);
  std::printf("model: %s (%s, width %d, %d+%d layers, n_vocab %d), weights %.1f MB (%.1f MB copied out of the "
              "mapped file), loaded in %.1f ms\n",
              path.filename().c_str(), std::string(model->type_name()).c_str(), hp.n_audio_state,
              hp.n_audio_layer, hp.n_text_layer, hp.n_vocab, double(model->weight_bytes()) / 1e6,
              double(model->weights().copied_bytes) / 1e6, load_ms);
  std::printf("threads: %d\n", o.threads);

  const auto samples = clip_samples(o);
  // The result is dropped; this call absorbs first-use costs so that the timed one below does not
  // include them.
  log_mel_spectrogram(*model, samples, o.threads);  // warm-up
  t0 = Clock::now();
  const Mel mel = log_mel_spectrogram(*model, samples, o.threads);
  std::printf("mel: %.1f ms for %.2f s of audio (%d frames)\n", ms_since(t0), double(samples.size()) / 16000.0,
              mel.n_len);
  if (!o.dump_mel.empty() && !write_floats(o.dump_mel, mel.data.data(), mel.data.size())) {
    std::fprintf(stderr, "cannot write %s\n", o.dump_mel.c_str());
    return 1;
  }

  t0 = Clock::now();
  Compute compute(model);
  std::printf("state: %.1f ms\n", ms_since(t0));
  t0 = Clock::now();
  if (auto e = compute.warm_up(o.threads); !e) {  // as a recording's start does
    std::fprintf(stderr, "warm-up failed: %s\n", e.error().c_str());
    return 1;
  }
  std::printf("warm-up: %.1f ms\n", ms_since(t0));
  t0 = Clock::now();
  // Timed apart from the loop below, so the first pass can be compared with the later ones and
  // does not raise their mean.
  if (auto e = compute.encode(mel, 0, o.threads); !e) {
    std::fprintf(stderr, "encode failed: %s\n", e.error().c_str());
    return 1;
  }
  const double first_encode_ms = ms_since(t0);
  // 1e300 is larger than any real time, so the first run always replaces it as the best.
  double enc_total = 0, enc_best = 1e300;
  double cpu0 = cpu_ms();
  // parse_options guarantees at least one run in this mode, so the means below never divide by
  // zero. The input is the same mel from offset 0 as in the checked first pass.
  for (int r = 0; r < o.runs; ++r) {
    t0 = Clock::now();
    (void)compute.encode(mel, 0, o.threads);
    const double t = ms_since(t0);
    enc_total += t;
    enc_best = std::min(enc_best, t);
  }
  // Processor time shows how much of the wall time was work when the machine is busy with other things.
  std::printf("encoder: %.1f ms per 30 s window (mean of %d, best %.1f; processor time %.1f ms); first pass %.1f ms\n",
              enc_total / o.runs, o.runs, enc_best, (cpu_ms() - cpu0) / o.runs, first_encode_ms);

  std::vector<int32_t> prompt = o.prompt;
  if (prompt.empty()) {
    prompt.push_back(vocab.token_sot);
    // A multilingual model also expects a language and a task after the start token; sot + 1 is
    // English. Other models get the start token alone.
    if (vocab.is_multilingual()) prompt.insert(prompt.end(), {vocab.token_sot + 1, vocab.token_transcribe});
  }
  t0 = Clock::now();
  auto first = compute.decode(prompt, 0, o.threads);
  std::printf("first prompt (%zu tokens): %.1f ms\n", prompt.size(), ms_since(t0));
  if (!first) {
    std::fprintf(stderr, "decode failed: %s\n", first.error().c_str());
    return 1;
  }
  // Written before the per-token loop, so the dump belongs to the prompt and not to the made-up
  // tokens below.
  if (!o.dump_logits.empty() && !write_floats(o.dump_logits, first->data(), first->size())) {
    std::fprintf(stderr, "cannot write %s\n", o.dump_logits.c_str());
    return 1;
  }

  // The text context is the decoder's limit, so a larger --positions is cut to it and the mean is
  // taken over the steps really run.
  const int positions = std::min(o.positions, hp.n_text_ctx);
  t0 = Clock::now();
  cpu0 = cpu_ms();
  for (int pos = 0; pos < positions; ++pos) {
    // Spreads the ids over 0 to 49999 in a repeatable way: position 1 gives 7919, and position 7
    // gives 55433 % 50000 = 5433. The text produced has no meaning; only the time matters.
    const int32_t token = int32_t((pos * 7919) % 50000);
    // One token per call, starting again at position 0 and so going over the positions the prompt
    // used.
    if (auto r = compute.decode(std::span(&token, 1), pos, o.threads); !r) {
      std::fprintf(stderr, "decode failed at %d: %s\n", pos, r.error().c_str());
      return 1;
    }
  }
  std::printf("decoder: %.3f ms per token (mean over positions 0-%d; processor time %.3f ms)\n",
              ms_since(t0) / positions, positions - 1, (cpu_ms() - cpu0) / positions);
  std::printf("peak memory: %.1f MB\n", peak_rss_mb());
  return 0;
}

}  // namespace
}  // namespace whisper::bench

namespace whisper::bench {
// Declared by hand, outside the unnamed namespace, so that they link to the definitions in the
// other source files; a changed signature there must be repeated here.
int run_gemm(const Options& o);  // gemm_bench.cpp
int run_transcribe(const Options& o, const std::filesystem::path& model_path, std::vector<float> samples);
}

// Exit code 2 means a bad command line or unknown mode, 1 a failure while preparing or running.
int main(int argc, char** argv) {
  using namespace whisper::bench;
  const auto options = parse_options(argc, argv);
  if (!options) return 2;
  // Handled before a ModelFile is made, because this mode multiplies random matrices and needs no
  // model.
  if (options->mode == "gemm") return run_gemm(*options);
  if (options->mode == "engine" || options->mode == "transcribe") {
    // Must outlive the run: its destructor deletes a temporary model, and the return statements
    // below finish the benchmark before it is destroyed.
    ModelFile file;
    auto path = file.prepare(*options);
    if (!path) {
      std::fprintf(stderr, "%s\n", path.error().c_str());
      return 1;
    }
    if (options->mode == "engine") return run_engine(*options, *path);
    return run_transcribe(*options, *path, clip_samples(*options));
  }
  std::fprintf(stderr, "unknown mode %s\n", options->mode.c_str());
  return 2;
}
