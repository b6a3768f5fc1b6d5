/*
 * Streams a model file section by section: int32 header fields, a filter bank, a token list, then
 * named tensors. write_random_model drives a single Writer through these in file order, and its
 * lambdas group the tensors that norm, attention and MLP blocks repeat. One generator feeds the
 * random tensors in turn, so the seed and the order of the calls decide the weights: moving or
 * adding a tensor changes those drawn after it.
 */
#include "tests/support/whisper/model_writer.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace whisper::test_files {

using kernels::WeightType;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Appends raw values to a file it does not own, so the FILE must stay open for as long as the
// writer is used.
class Writer {
 public:
  Writer(std::FILE* f, uint64_t seed) : f_(f), rng_(seed) {}
  bool ok() const { return ok_; }

  // After the first short write nothing more is written and ok() stays false, so callers need not
  // check each call.
  void bytes(const void* p, size_t n) { ok_ = ok_ && std::fwrite(p, 1, n, f_) == n; }
  void i32(int32_t v) { bytes(&v, 4); }

  // One tensor record; `fill(row, values)` sets each row before it is encoded.
  template <class Fill>
  void tensor(const std::string& name, std::initializer_list<int32_t> dims, WeightType type, Fill fill) {
    i32(int32_t(dims.size()));
    i32(int32_t(name.size()));
    i32(int32_t(type));
    for (int32_t d : dims) i32(d);
    bytes(name.data(), name.size());
    // The first dimension is the length of a row and the others multiply into the row count: {3,
    // 80, 512} gives 40960 rows of 3 values.
    const int64_t cols = *dims.begin();
    int64_t rows = 1;
    for (auto it = dims.begin() + 1; it != dims.end(); ++it) rows *= *it;
    // One row is held at a time, however large the tensor. The buffer is reused, so a fill has to
    // set every value or those of the previous row remain.
    std::vector<float> row(static_cast<size_t>(cols));
    std::vector<uint8_t> encoded(kernels::row_bytes(type, cols));
    for (int64_t r = 0; r < rows && ok_; ++r) {
      fill(r, row);
      kernels::quantize_row(type, row.data(), encoded.data(), cols);
      bytes(encoded.data(), encoded.size());
    }
  }

  // The returned fill draws from this writer's generator through `this`, so it must not outlive
  // the writer.
  auto normal(float scale, float mean = 0.0f) {
    return [this, scale, mean](int64_t, std::vector<float>& v) {
      for (float& x : v) x = mean + scale * dist_(rng_);
    };
  }

 private:
  std::FILE* f_;
  std::mt19937_64 rng_;
  std::normal_distribution<float> dist_;
  bool ok_ = true;
};

// Triangular bands over the 201 bins; the engine only needs some non-negative bank of the right shape.
std::vector<float> simple_filters(int n_mel) {
  std::vector<float> f(size_t(n_mel) * 201, 0.0f);
  for (int b = 0; b < n_mel; ++b) {
    // With 80 bands, band 0 has its centre near 3.46 and a width near 2.47, so bin 3 gets about
    // 0.815 * 0.01, and bins further than the width from the centre get 0.
    const double centre = 1.0 + 199.0 * (b + 1) / (n_mel + 1);
    const double width = 200.0 / (n_mel + 1);
    for (int k = 0; k < 201; ++k) f[size_t(b) * 201 + k] = float(std::max(0.0, 1.0 - std::abs(k - centre) / width) * 0.01);
  }
  return f;
}

}  // namespace

std::optional<RandomModelShape> standard_size(std::string_view name) {
  RandomModelShape s;
  auto set = [&](int width, int layers) {
    s.n_state = width;
    // Heads are 64 wide, so width 384 gives 6 heads and 1280 gives 20.
    s.n_head = width / 64;
    s.n_audio_layer = s.n_text_layer = layers;
    return s;
  };
  if (name == "tiny") return set(384, 4);
  if (name == "base") return set(512, 6);
  if (name == "small") return set(768, 12);
  if (name == "medium") return set(1024, 24);
  if (name == "large") {
    set(1280, 32);
    s.n_vocab = 51866;
    s.n_mels = 128;
    return s;
  }
  return std::nullopt;
}

// Replaces any file at `path`. The file is closed on each way out, as the unique_ptr owns it.
std::expected<void, std::string> write_random_model(const std::filesystem::path& path, const RandomModelShape& shape) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) return std::unexpected("cannot create " + path.string());
  Writer w(f.get(), shape.seed);
  const int32_t n = shape.n_state;
  const WeightType wt = shape.wtype;
  // Quantized types apply to the large matrices only. The convolution kernels, whose rows are 3
  // values long, are then stored as F16.
  const WeightType conv = wt == WeightType::F32 ? WeightType::F32 : WeightType::F16;
  const WeightType f32 = WeightType::F32;
  const int32_t ftype = [&] {
    switch (wt) {
      case WeightType::F32: return 0;
      case WeightType::F16: return 1;
      case WeightType::Q4_0: return 2002;
      case WeightType::Q4_1: return 2003;
      case WeightType::Q8_0: return 2007;
      case WeightType::Q5_0: return 2008;
      case WeightType::Q5_1: return 2009;
    }
    return 1;
  }();

  w.i32(0x67676d6c);
  // Width and head count appear twice, before the audio layer count and before the text layer
  // count, so encoder and decoder share them.
  for (int32_t v : {shape.n_vocab, shape.n_audio_ctx, n, shape.n_head, shape.n_audio_layer, shape.n_text_ctx, n,
                    shape.n_head, shape.n_text_layer, shape.n_mels, ftype})
    w.i32(v);
  w.i32(shape.n_mels);
  w.i32(201);
  const auto filters = simple_filters(shape.n_mels);
  w.bytes(filters.data(), filters.size() * sizeof(float));
  // The list has its own count and does not follow n_vocab; its entries run from "t0" to "t50256".
  const int32_t tokens = 50257;
  w.i32(tokens);
  for (int32_t i = 0; i < tokens; ++i) {
    const std::string t = std::string("t").append(std::to_string(i));
    w.i32(int32_t(t.size()));
    w.bytes(t.data(), t.size());
  }

  // A sum of n inputs with weights of deviation 1/sqrt(n) keeps roughly the variance of one input,
  // so activations neither grow nor fade from layer to layer.
  const float inv_n = 1.0f / std::sqrt(float(n));
  auto sinusoid = [n](int64_t pos, std::vector<float>& v) {
    const int half = n / 2;
    for (int i = 0; i < half; ++i) {
      // The rate falls from 1 at i = 0 to 1/10000 at the last i. The max keeps the divisor above
      // zero when half is 1.
      const double rate = std::exp(-std::log(10000.0) * i / std::max(1, half - 1));
      v[size_t(i)] = float(std::sin(double(pos) * rate));
      v[size_t(half + i)] = float(std::cos(double(pos) * rate));
    }
  };
  auto norm_pair = [&](const std::string& p) {
    // Scales scatter around 1 and biases around 0, so a norm stays close to a plain normalisation.
    w.tensor(p + ".weight", {n}, f32, w.normal(0.05f, 1.0f));
    w.tensor(p + ".bias", {n}, f32, w.normal(0.02f));
  };
  auto attention = [&](const std::string& p) {
    w.tensor(p + "query.weight", {n, n}, wt, w.normal(inv_n));
    w.tensor(p + "query.bias", {n}, f32, w.normal(0.02f));
    w.tensor(p + "key.weight", {n, n}, wt, w.normal(inv_n));
    w.tensor(p + "value.weight", {n, n}, wt, w.normal(inv_n));
    w.tensor(p + "value.bias", {n}, f32, w.normal(0.02f));
    w.tensor(p + "out.weight", {n, n}, wt, w.normal(inv_n));
    w.tensor(p + "out.bias", {n}, f32, w.normal(0.02f));
  };
  auto mlp = [&](const std::string& p) {
    norm_pair(p + "mlp_ln");
    w.tensor(p + "mlp.0.weight", {n, 4 * n}, wt, w.normal(inv_n));
    w.tensor(p + "mlp.0.bias", {4 * n}, f32, w.normal(0.02f));
    // Each output here sums 4n inputs, and 1/sqrt(4n) is 0.5/sqrt(n).
    w.tensor(p + "mlp.2.weight", {4 * n, n}, wt, w.normal(0.5f * inv_n));
    w.tensor(p + "mlp.2.bias", {n}, f32, w.normal(0.02f));
  };

  w.tensor("encoder.positional_embedding", {n, shape.n_audio_ctx}, f32, sinusoid);
  w.tensor("encoder.conv1.weight", {3, shape.n_mels, n}, conv, w.normal(1.0f / std::sqrt(3.0f * shape.n_mels)));
  // Convolution biases are written as n rows of one value, unlike the single row of n used for the
  // other biases.
  w.tensor("encoder.conv1.bias", {1, n}, f32, w.normal(0.02f));
  w.tensor("encoder.conv2.weight", {3, n, n}, conv, w.normal(1.0f / std::sqrt(3.0f * n)));
  w.tensor("encoder.conv2.bias", {1, n}, f32, w.normal(0.02f));
  for (int l = 0; l < shape.n_audio_layer; ++l) {
    const std::string p = "encoder.blocks." + std::to_string(l) + ".";
    norm_pair(p + "attn_ln");
    attention(p + "attn.");
    mlp(p);
  }
  norm_pair("encoder.ln_post");
  w.tensor("decoder.positional_embedding", {n, shape.n_text_ctx}, f32, w.normal(0.02f));
  w.tensor("decoder.token_embedding.weight", {n, shape.n_vocab}, wt, w.normal(0.05f));
  for (int l = 0; l < shape.n_text_layer; ++l) {
    const std::string p = "decoder.blocks." + std::to_string(l) + ".";
    norm_pair(p + "attn_ln");
    attention(p + "attn.");
    // Decoder blocks carry a second norm and attention set between self-attention and the MLP,
    // which encoder blocks lack.
    norm_pair(p + "cross_attn_ln");
    attention(p + "cross_attn.");
    mlp(p);
  }
  norm_pair("decoder.ln");
  if (!w.ok()) return std::unexpected("failed writing " + path.string());
  return {};
}

}  // namespace whisper::test_files
