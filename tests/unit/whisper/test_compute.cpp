/*
 * Checks the logits of the encoder and decoder against stored reference values, and against each
 * other when the same work takes different routes: batched or stepwise, with other thread counts
 * or other kernels. Models and log-mels come from one process-wide cache, while the computing
 * object is made afresh in each test or helper call, so no decoder state passes between tests. A
 * window has to be encoded before tokens are decoded at a given position, and the last test checks
 * that the reverse order is refused. Routes round differently, so results are compared by largest
 * or mean difference rather than for equality.
 */
#include <cmath>
#include <map>

#include "test_model_fixtures.hpp"
#include "whisper/compute.hpp"
#include "whisper/kernels/vec.hpp"
#include "whisper/kernels/matmul.hpp"

namespace whisper {
namespace {

using namespace whisper::testing;

// Loaded models and log-mels, shared by the tests of this file.
struct Cache {
  std::map<std::string, std::shared_ptr<const Model>> models;
  std::map<std::string, Mel> mels;

  std::shared_ptr<const Model> model(const std::string& file) {
    // Inserts a null entry for a new file. A failed load leaves it null, so the next request tries
    // again. The error text is evaluated only when the expectation fails, which is the only time
    // it exists.
    auto& m = models[file];
    if (!m) {
      auto loaded = Model::load(fixtures_dir() / file);
      EXPECT_TRUE(loaded) << loaded.error();
      if (loaded) m = *loaded;
    }
    return m;
  }
  // The model must load, as it is dereferenced at once. The returned reference stays valid while
  // other clips are added, because a map does not move its elements.
  const Mel& mel(const std::string& model_file, const std::string& clip) {
    const auto m = model(model_file);
    // With 80 bands the key is "80audio/jfk.wav". Models with equal band counts share an entry,
    // which assumes they give the same log-mel for a clip.
    const std::string key = std::to_string(m->hparams().n_mels) + clip;
    auto it = mels.find(key);
    // Looked up first because the arguments of emplace, here a whole spectrogram, are computed
    // even if the key exists.
    if (it == mels.end()) it = mels.emplace(key, log_mel_spectrogram(*m, read_wav(fixtures_dir() / clip), 4)).first;
    return it->second;
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

// Goes by the file name: "models/micro-q8_0.bin" counts as quantized, "models/micro-f16.bin" does
// not. The answer selects the wider error bounds.
bool quantized(const std::string& model_file) { return model_file.find("-q") != std::string::npos; }

// Decodes the prompt at position 0 on a new object, so no earlier keys or values can leak in. The
// logits are copied out because that object dies on return. A failure is recorded and gives an
// empty vector, so callers check the size or emptiness where it matters.
std::vector<float> first_step(const std::string& model_file, const std::string& clip, const std::vector<int32_t>& prompt,
                              int threads = 4) {
  Compute compute(cache().model(model_file));
  auto enc = compute.encode(cache().mel(model_file, clip), 0, threads);
  EXPECT_TRUE(enc) << enc.error();
  auto logits = compute.decode(prompt, 0, threads);
  EXPECT_TRUE(logits) << logits.error();
  if (!logits) return {};
  return {logits->begin(), logits->end()};
}

TEST(Compute, FirstStepLogitsMatchTheReference) {
  WHISPER_REQUIRE_FIXTURES();
  for (const auto& e : manifest()["logits"]) {
    const std::string model = e["model"], clip = e["clip"];
    SCOPED_TRACE(e["file"].get<std::string>());
    const auto got = first_step(model, clip, e["prompt"].get<std::vector<int32_t>>());
    const auto want = read_floats(fixtures_dir() / e["file"].get<std::string>());
    // Must stop here on a mismatch, since the comparison walks both arrays by one length.
    ASSERT_EQ(got.size(), want.size());
    const Diff d = compare(got.data(), want.data(), got.size());
    std::printf("%s: max %.3g, mean %.3g\n", e["file"].get<std::string>().c_str(), d.max, d.mean);
    const bool q = quantized(model);
    EXPECT_LT(d.max, q ? 0.05 : 2e-3);
    EXPECT_LT(d.mean, q ? 0.006 : 3e-4);
    // Small errors could still swap two close candidates, so the winning token is checked
    // separately.
    const int best = int(std::max_element(got.begin(), got.end()) - got.begin());
    EXPECT_EQ(best, e["top5"][0][0].get<int>());
  }
}

TEST(Compute, LanguageLogitsAndProbabilitiesMatchTheReference) {
  WHISPER_REQUIRE_FIXTURES();
  for (const auto& e : manifest()["language"]) {
    const std::string model = e["model"], clip = e["clip"];
    SCOPED_TRACE(e["logits"].get<std::string>());
    const int32_t sot = cache().model(model)->vocab().token_sot;
    const auto logits = first_step(model, clip, {sot});
    ASSERT_FALSE(logits.empty());
    // The 100 entries right after sot: for sot 50258 these are ids 50259 to 50358.
    std::vector<float> lang(logits.begin() + sot + 1, logits.begin() + sot + 101);
    const auto want_logits = read_floats(fixtures_dir() / e["logits"].get<std::string>());
    const auto want_probs = read_floats(fixtures_dir() / e["probs"].get<std::string>());
    const bool q = quantized(model);
    EXPECT_LT(compare(lang.data(), want_logits.data(), 100).max, q ? 0.05 : 2e-3);
    // Softmax with the maximum subtracted first, so the largest exponential is 1 and none can
    // overflow. Logits 2 and 0 become 1 and 0.135, then 0.881 and 0.119 after division by the sum.
    const float mx = *std::max_element(lang.begin(), lang.end());
    double sum = 0;
    // Overwrites the logits while summing, so their comparison with the reference has to come
    // before this.
    for (float& v : lang) sum += (v = std::exp(v - mx));
    for (float& v : lang) v = float(v / sum);
    EXPECT_LT(compare(lang.data(), want_probs.data(), 100).max, q ? 1e-3 : 5e-5);
    // An index from 0 to 99, not a token id. Softmax keeps the order, so it can be taken from the
    // probabilities.
    EXPECT_EQ(std::max_element(lang.begin(), lang.end()) - lang.begin(), e["argmax"].get<int>());
  }
}

TEST(Compute, CachedStepsEqualOneBatchedPass) {
  WHISPER_REQUIRE_FIXTURES();
  // The same 12 tokens decoded in one pass (batched products), one by one (key/value cache, vector
  // kernels), and 3 + 9 must end on the same logits. A second window must not see the first one's
  // self-attention cache.
  const std::string model = "models/micro-f16.bin";
  const std::vector<int32_t> tokens = {50258, 50259, 50359, 440, 1056, 4178, 293, 4796, 307, 257, 1500, 13};
  Compute compute(cache().model(model));
  ASSERT_TRUE(compute.encode(cache().mel(model, "audio/jfk.wav"), 0, 3));
  auto all = compute.decode(tokens, 0, 3);
  ASSERT_TRUE(all);
  // Copied because the same object decodes again below.
  const std::vector<float> batched(all->begin(), all->end());
  std::vector<float> stepped;
  for (size_t i = 0; i < tokens.size(); ++i) {
    auto r = compute.decode(std::span(tokens).subspan(i, 1), int(i), 2);
    ASSERT_TRUE(r) << r.error();
    // Each step replaces the last, leaving the logits after token 12, the same row the batched
    // pass returned.
    stepped.assign(r->begin(), r->end());
  }
  // Going back to position 0 starts the sequence over without a new encode; the other nine tokens
  // then follow at positions 3 to 11.
  ASSERT_TRUE(compute.decode(std::span(tokens).first(3), 0, 1));
  auto split = compute.decode(std::span(tokens).subspan(3), 3, 1);
  ASSERT_TRUE(split);
  // Keeps the nine-token part large enough for the batched products, should the threshold ever
  // change.
  static_assert(kernels::kBatchedRows <= 9);
  EXPECT_LT(compare(batched.data(), stepped.data(), batched.size()).max, 1e-4);
  EXPECT_LT(compare(batched.data(), split->data(), batched.size()).max, 1e-4);
}

TEST(Compute, ExtraOutputRowsEqualTheirOwnPasses) {
  WHISPER_REQUIRE_FIXTURES();
  // The sot row of a task prompt (asked for beside the last row) is what [sot] alone gives: the
  // decoder is causal.
  const std::string model = "models/micro-f16.bin";
  const std::vector<int32_t> prompt = {50258, 50259, 50359};
  const auto sot_alone = first_step(model, "audio/jfk.wav", {50258});
  const auto last = first_step(model, "audio/jfk.wav", prompt);
  Compute compute(cache().model(model));
  ASSERT_TRUE(compute.encode(cache().mel(model, "audio/jfk.wav"), 0, 4));
  // Indices into the prompt. The rows come back one after the other in this order, so the second
  // starts one vocabulary size in.
  const int rows[] = {0, 2};
  auto both = compute.decode(prompt, 0, 4, rows);
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->size(), 2 * last.size());
  EXPECT_LT(compare(both->data(), sot_alone.data(), last.size()).max, 1e-4);
  EXPECT_LT(compare(both->data() + last.size(), last.data(), last.size()).max, 1e-4);
  // The prompt has rows 0 to 2, so 3 is the first invalid one.
  const int outside[] = {3};
  EXPECT_FALSE(compute.decode(prompt, 0, 4, outside));
}

TEST(Compute, ThreadCountAndWindowOffsetBehave) {
  WHISPER_REQUIRE_FIXTURES();
  const std::string model = "models/micro-f16.bin";
  const std::vector<int32_t> prompt = {50258, 50259, 50359};
  const auto one = first_step(model, "audio/jfk.wav", prompt, 1);
  const auto eight = first_step(model, "audio/jfk.wav", prompt, 8);
  EXPECT_LT(compare(one.data(), eight.data(), one.size()).max, 1e-4);
  // The BLAS products (processors without AVX-512) give the same.
  kernels::force_avx2_kernels(true);
  const auto blas = first_step(model, "audio/jfk.wav", prompt, 3);
  // The switch is not tied to an object and would otherwise carry over into later tests.
  kernels::force_avx2_kernels(false);
  EXPECT_LT(compare(one.data(), blas.data(), one.size()).max, 1e-4);

  // A window past the end of the log-mel is all zeros; encoding it works and changes the logits.
  Compute compute(cache().model(model));
  const Mel& mel = cache().mel(model, "audio/jfk.wav");
  ASSERT_TRUE(compute.encode(mel, mel.n_len + 100, 2));
  auto far = compute.decode(prompt, 0, 2);
  ASSERT_TRUE(far);
  // Far above the 1e-4 allowed between equal runs, which shows that the offset really reaches the
  // encoder.
  EXPECT_GT(compare(far->data(), one.data(), one.size()).max, 0.05);
}

TEST(Compute, BadCallsAreRefusedWithAnError) {
  WHISPER_REQUIRE_FIXTURES();
  const std::string model = "models/micro-f16.bin";
  Compute compute(cache().model(model));
  const std::vector<int32_t> sot = {50258};
  auto early = compute.decode(sot, 0, 1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "decode called before encode");

  // Made for a model with another number of mel bands, which this encoder must reject.
  const Mel& mel128 = cache().mel("models/micro-v3-f16.bin", "audio/jfk-3s.wav");
  EXPECT_FALSE(compute.encode(mel128, 0, 1));
  // A valid encode first, so that the refusals below are due to their own arguments.
  ASSERT_TRUE(compute.encode(cache().mel(model, "audio/jfk-3s.wav"), 0, 1));

  EXPECT_FALSE(compute.decode({}, 0, 1));
  // With 51865 vocabulary entries the last valid id is 51864.
  const std::vector<int32_t> bad = {51865};
  EXPECT_FALSE(compute.decode(bad, 0, 1));
  // One token at position 448 would make 449, over the limit of 448; at 447 it just fits.
  auto overflow = compute.decode(sot, 448, 1);
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().find("exceed 448"), std::string::npos) << overflow.error();
  EXPECT_TRUE(compute.decode(sot, 447, 1));
  EXPECT_FALSE(compute.decode(sot, -1, 1));
}

}  // namespace
}  // namespace whisper
