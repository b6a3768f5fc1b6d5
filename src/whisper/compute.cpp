#include "whisper/compute.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

#include "whisper/huge_pages.hpp"
#include "whisper/kernels/blas.hpp"
#include "whisper/kernels/fp16.hpp"
#include "whisper/kernels/gemm_avx512.hpp"
#include "whisper/kernels/matmul.hpp"
#include "whisper/kernels/quant.hpp"
#include "whisper/kernels/thread_pool.hpp"
#include "whisper/kernels/vec.hpp"
#include "whisper/model_weights.hpp"

namespace whisper {

using kernels::Epilogue;
using kernels::ThreadPool;

namespace {
constexpr float kLayerNormEps = 1e-5f;
constexpr int kQueryBlock = 128;  // encoder attention: query rows per task
constexpr int kMaxThreads = 64;
constexpr int kPlannedRows = 16;  // decoder tokens per call the buffers start with room for (prompts grow them)
constexpr size_t kPage = 4096;
constexpr size_t kTouchPiece = size_t{2} << 20;  // one huge page
}  // namespace

template <class T>
using Buffer = std::vector<T, HugePageAllocator<T>>;

struct ComputeBuffers {
  std::unique_ptr<ThreadPool> pool;
  std::vector<float> wscratch;  // single-precision copy of the weight matrix in use

  // Encoder activations, [position][channel].
  // im2col inputs; then, per layer, the attention's keys and values packed as register panels
  // (AVX-512), then the MLP's hidden layer.
  Buffer<float> big;
  Buffer<float> x, h, qkv, scores;

  // Key/value caches in halves. Self-attention keys are [position][channel], cross-attention keys
  // [head][position][channel of the head], so that one head's scores read one contiguous block; values
  // are kept transposed, [channel][position], so that both attention products read contiguous rows.
  Buffer<uint16_t> cross_k, cross_vt, self_k, self_vt;
  bool encoded = false;

  // Decoder activations.
  Buffer<float> dx, dh, dq, dk, dv, dmlp, logits, attn;
};

namespace {

// What a pass needs room for.
struct BufferNeeds {
  int threads;     // per-thread scratch
  int rows;        // decoder tokens in one call
  int logit_rows;  // of them with logits
};

// Calls f(buffer, elements) for every buffer with the size a pass of `need` uses.
template <class F>
void for_each_buffer(ComputeBuffers& b, const Model& model, const BufferNeeds& need, F&& f) {
  const HParams& hp = model.hparams();
  const size_t n = size_t(hp.n_audio_state), ctx = size_t(hp.n_audio_ctx), text_ctx = size_t(hp.n_text_ctx);
  const size_t layers = size_t(hp.n_text_layer), threads = size_t(need.threads), rows = size_t(need.rows);
  // The products convert a stored matrix to single precision here: at most 4n × n, or a conv kernel.
  if (model.weights().wtype != kernels::WeightType::F32) f(b.wscratch, std::max(4 * n * n, 3 * n * size_t(hp.n_mels)));
  const int dh = hp.n_audio_state / hp.n_audio_head;
  const size_t packed_kv = size_t(hp.n_audio_head) * (kernels::packed_floats(hp.n_audio_ctx, dh) +
                                                      kernels::packed_floats(dh, hp.n_audio_ctx));
  f(b.big, std::max({2 * ctx * 3 * size_t(hp.n_mels), ctx * 3 * n, ctx * 4 * n, packed_kv}));
  f(b.x, ctx * n);
  f(b.h, ctx * n);
  f(b.qkv, 3 * ctx * n);
  f(b.scores, threads * kQueryBlock * ctx);
  f(b.cross_k, ctx * n * layers);
  f(b.cross_vt, ctx * n * layers);
  f(b.self_k, text_ctx * n * layers);
  f(b.self_vt, text_ctx * n * layers);
  for (auto* v : {&b.dx, &b.dh, &b.dq, &b.dk, &b.dv}) f(*v, rows * n);
  f(b.dmlp, rows * 4 * n);
  f(b.attn, threads * std::max(text_ctx, ctx));
  f(b.logits, size_t(need.logit_rows) * size_t(hp.n_vocab));
}

// Grows the buffers to what `need` uses; never shrinks them, so nothing sized once is cleared again.
void grow_buffers(ComputeBuffers& b, const Model& model, const BufferNeeds& need) {
  for_each_buffer(b, model, need, [](auto& v, size_t size) {
    if (v.size() < size) v.resize(size);
  });
}

ThreadPool& pool_for(ComputeBuffers& b, int threads) {
  threads = std::clamp(threads, 1, kMaxThreads);
  if (!b.pool || b.pool->threads() != threads) {
    b.pool.reset();
    b.pool = std::make_unique<ThreadPool>(threads);
  }
  return *b.pool;
}

void layer_norm_rows(ThreadPool& pool, const float* x, float* y, int rows, int n, const Tensor& w,
                     const Tensor& b) {
  const int chunk = 16;
  pool.run((rows + chunk - 1) / chunk, [&](int task, int) {
    const int r1 = std::min(rows, (task + 1) * chunk);
    for (int r = task * chunk; r < r1; ++r)
      kernels::layer_norm_row(x + size_t(r) * n, y + size_t(r) * n, n, w.f32(), b.f32(), kLayerNormEps);
  });
}

// Converts [rows][n] keys to halves as [n / dh heads][rows][dh].
void store_keys_by_head(ThreadPool& pool, const float* src, int rows, int n, int dh, uint16_t* dst) {
  pool.run((rows + 63) / 64, [&](int task, int) {
    const int r1 = std::min(rows, (task + 1) * 64);
    for (int r = task * 64; r < r1; ++r)
      for (int h = 0; h < n / dh; ++h)
        kernels::fp32_to_fp16_row(src + size_t(r) * n + size_t(h) * dh, dst + (size_t(h) * rows + r) * dh, dh);
  });
}

// Converts [rows][n] values to halves transposed into [n][ld].
void store_values_transposed(ThreadPool& pool, const float* src, int rows, int n, uint16_t* dst, int ld) {
  pool.run((n + 15) / 16, [&](int task, int) {
    std::vector<float> col(static_cast<size_t>(rows));
    const int c1 = std::min(n, (task + 1) * 16);
    for (int c = task * 16; c < c1; ++c) {
      for (int r = 0; r < rows; ++r) col[size_t(r)] = src[size_t(r) * n + c];
      kernels::fp32_to_fp16_row(col.data(), dst + size_t(c) * ld, rows);
    }
  });
}

// A convolution kernel (k, c_in, c_out) seen as the c_out × (c_in·k) matrix its rows form.
Tensor kernel_matrix(const Tensor& t) {
  Tensor m = t;
  m.ne[0] = t.ne[0] * t.ne[1];
  m.ne[1] = t.ne[2];
  m.ne[2] = 1;
  return m;
}

}  // namespace

Compute::Compute(std::shared_ptr<const Model> model)
    : model_(std::move(model)), buf_(std::make_unique<ComputeBuffers>()) {
  // Only the kernels for CPUs without AVX-512 VNNI multiply through BLAS: open it (and report it
  // missing) only where it will be used.
  if (!kernels::using_avx512_kernels()) kernels::blas::load();
  if (!model_) return;
  // Every page of the mapped weights is touched here, by all threads at once, so that the first
  // transcription does not fault them in one after another. The scratch and the kept pool wait for
  // warm_up() or the first call: a loaded model may wait for hours.
  const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxThreads);
  ThreadPool pool(threads);
  const ModelWeights& w = model_->weights();
  const size_t pages = (w.mapped_bytes + kPage - 1) / kPage;
  const int tasks = int(std::min<size_t>(pages, size_t(threads) * 16));
  pool.run(tasks, [&](int task, int) {
    unsigned sum = 0;
    for (size_t page = pages * size_t(task) / size_t(tasks); page < pages * size_t(task + 1) / size_t(tasks); ++page)
      sum += static_cast<const volatile uint8_t*>(w.mapping.get())[page * kPage];
    (void)sum;
  });
}

std::expected<void, std::string> Compute::warm_up(int threads) {
  if (!model_) return std::unexpected(std::string("no model"));
  ComputeBuffers& b = *buf_;
  const BufferNeeds need{pool_for(b, threads).threads(), kPlannedRows, 2};
  try {
    // A page's first write is what costs (zeroing, mapping); one thread alone would pay for them one
    // after another. Each buffer short of its size is replaced by fresh storage, written once in
    // parallel pieces, then sized (zero-filled) in place. Buffers already big enough keep their data.
    std::vector<std::pair<void*, size_t>> pieces;
    for_each_buffer(b, *model_, need, [&](auto& v, size_t size) {
      if (v.size() >= size) return;
      std::remove_reference_t<decltype(v)>().swap(v);
      b.encoded = false;  // a cache may be among them
      v.reserve(size);
      auto* p = reinterpret_cast<uint8_t*>(v.data());
      const size_t bytes = size * sizeof(v[0]);
      for (size_t at = 0; at < bytes; at += kTouchPiece) pieces.emplace_back(p + at, std::min(bytes - at, kTouchPiece));
    });
    b.pool->run(int(pieces.size()), [&](int task, int) {
      std::memset(pieces[size_t(task)].first, 0, pieces[size_t(task)].second);
    });
    grow_buffers(b, *model_, need);
  } catch (const std::exception& e) {
    return std::unexpected("scratch buffers: " + std::string(e.what()));
  }
  return {};
}

void Compute::release() {
  ComputeBuffers& b = *buf_;
  b.encoded = false;
  b.pool.reset();
  if (!model_) return;
  bool held = false;
  for_each_buffer(b, *model_, {1, 0, 0}, [&](auto& v, size_t) {
    held |= v.capacity() > 0;
    std::remove_reference_t<decltype(v)>().swap(v);
  });
  // Blocks below the huge-page size came from the heap; hand its free top back as well. A second
  // release (a dictation's stop releases after the transcription and again on its way out) has none.
  if (held) ::malloc_trim(0);
}

Compute::~Compute() = default;

std::expected<void, std::string> Compute::encode(const Mel& mel, int seek, int threads) {
  if (!model_) return std::unexpected(std::string("no model"));
  const HParams& hp = model_->hparams();
  const ModelWeights& w = model_->weights();
  const int n = hp.n_audio_state;
  const int ctx = hp.n_audio_ctx;
  const int frames = 2 * ctx;
  const int n_mels = hp.n_mels;
  const int heads = hp.n_audio_head;
  const int dh = n / heads;
  if (mel.n_mel != n_mels)
    return std::unexpected("the log-mel has " + std::to_string(mel.n_mel) + " bands, the model expects " +
                           std::to_string(n_mels));
  if (mel.n_len < 0 || mel.data.size() != size_t(mel.n_mel) * size_t(mel.n_len))
    return std::unexpected(std::string("the log-mel's data does not match its size"));
  if (seek < 0) return std::unexpected("negative seek " + std::to_string(seek));

  ComputeBuffers& b = *buf_;
  b.encoded = false;
  const size_t per_layer = size_t(ctx) * n;
  try {
    grow_buffers(b, *model_, {pool_for(b, threads).threads(), 0, 0});
  } catch (const std::exception& e) {
    return std::unexpected("encoder buffers: " + std::string(e.what()));
  }
  ThreadPool& pool = *b.pool;

  // conv1 (kernel 3, padding 1) as a product: row t holds mel[c][seek + t + k - 1] at c*3 + k,
  // zero outside the window and past the end of the log-mel.
  const int k1 = 3 * n_mels;
  pool.run((frames + 63) / 64, [&](int task, int) {
    const int t1 = std::min(frames, (task + 1) * 64);
    for (int t = task * 64; t < t1; ++t) {
      float* row = b.big.data() + size_t(t) * k1;
      for (int c = 0; c < n_mels; ++c) {
        const float* band = mel.data.data() + size_t(c) * mel.n_len;
        for (int k = 0; k < 3; ++k) {
          const int tw = t + k - 1;
          const int64_t src = int64_t(seek) + tw;
          row[c * 3 + k] = (tw >= 0 && tw < frames && src < mel.n_len) ? band[src] : 0.0f;
        }
      }
    }
  });
  float* h1 = b.qkv.data();  // [frames][n]
  kernels::linear(pool, b.wscratch, kernel_matrix(w.conv1_w), &w.conv1_b, b.big.data(), frames, k1, h1, n, Epilogue::Gelu);

  // conv2 (kernel 3, padding 1, stride 2) the same way.
  const int k2 = 3 * n;
  pool.run((ctx + 63) / 64, [&](int task, int) {
    const int t1 = std::min(ctx, (task + 1) * 64);
    for (int t = task * 64; t < t1; ++t) {
      float* row = b.big.data() + size_t(t) * k2;
      for (int k = 0; k < 3; ++k) {
        const int src = 2 * t + k - 1;
        for (int c = 0; c < n; ++c) row[c * 3 + k] = (src >= 0 && src < frames) ? h1[size_t(src) * n + c] : 0.0f;
      }
    }
  });
  float* x = b.x.data();
  kernels::linear(pool, b.wscratch, kernel_matrix(w.conv2_w), &w.conv2_b, b.big.data(), ctx, k2, x, n, Epilogue::Gelu);
  pool.run((ctx + 63) / 64, [&](int task, int) {
    const int t1 = std::min(ctx, (task + 1) * 64);
    for (int t = task * 64; t < t1; ++t) kernels::add_unaligned_row(x + size_t(t) * n, w.enc_pos.row(t), n);
  });

  float* h = b.h.data();
  float* q = b.qkv.data();
  float* k = q + size_t(ctx) * n;
  float* v = k + size_t(ctx) * n;
  const float scale = 1.0f / std::sqrt(float(dh));
  const int q_blocks = (ctx + kQueryBlock - 1) / kQueryBlock;
  for (const EncoderLayer& layer : w.encoder) {
    const AttentionWeights& a = layer.attn;
    layer_norm_rows(pool, x, h, ctx, n, a.ln_w, a.ln_b);
    kernels::linear(pool, b.wscratch, a.q_w, &a.q_b, h, ctx, n, q, n, Epilogue::Store);
    kernels::linear(pool, b.wscratch, a.k_w, nullptr, h, ctx, n, k, n, Epilogue::Store);
    kernels::linear(pool, b.wscratch, a.v_w, &a.v_b, h, ctx, n, v, n, Epilogue::Store);
    // softmax(scale · Q Kᵀ) V per head and block of queries; the result goes to h.
    // On AVX-512 each head's keys and values are packed once, then read by all its blocks of queries.
    const bool packed = kernels::using_avx512_kernels();
    const size_t k_floats = kernels::packed_floats(ctx, dh), v_floats = kernels::packed_floats(dh, ctx);
    float* packed_k = b.big.data();
    float* packed_v = packed_k + size_t(heads) * k_floats;
    if (packed) {
      const int k_panels = int(k_floats / (size_t(dh) * kernels::kPanelColumns));
      const int v_panels = int(v_floats / (size_t(ctx) * kernels::kPanelColumns));
      pool.run(heads * (k_panels + v_panels), [&](int task, int) {
        const int head = task / (k_panels + v_panels), panel = task % (k_panels + v_panels);
        const size_t off = size_t(head) * dh;
        if (panel < k_panels)
          kernels::pack_panel(kernels::WeightType::F32, reinterpret_cast<const uint8_t*>(k + off), size_t(n) * 4, ctx,
                              dh, panel, packed_k + head * k_floats);
        else
          kernels::pack_columns(v + off, n, dh, ctx, panel - k_panels, packed_v + head * v_floats);
      });
    }
    pool.run(heads * q_blocks, [&](int task, int thread) {
      const int head = task / q_blocks;
      const int i0 = (task % q_blocks) * kQueryBlock;
      const int rows = std::min(kQueryBlock, ctx - i0);
      float* s = b.scores.data() + size_t(thread) * kQueryBlock * ctx;
      const size_t off = size_t(head) * dh;
      if (packed)
        kernels::gemm_packed(q + size_t(i0) * n + off, n, rows, packed_k + head * k_floats, dh, 0, ctx, s, ctx,
                             false);
      else
        kernels::blas::sgemm(true, rows, ctx, dh, 1.0f, q + size_t(i0) * n + off, n, k + off, n, 0.0f, s, ctx);
      for (int r = 0; r < rows; ++r) kernels::softmax_row(s + size_t(r) * ctx, ctx, scale);
      if (packed)
        kernels::gemm_packed(s, ctx, rows, packed_v + head * v_floats, ctx, 0, dh, h + size_t(i0) * n + off, n,
                             false);
      else
        kernels::blas::sgemm(false, rows, dh, ctx, 1.0f, s, ctx, v + off, n, 0.0f, h + size_t(i0) * n + off, n);
    });
    kernels::linear(pool, b.wscratch, a.o_w, &a.o_b, h, ctx, n, x, n, Epilogue::Accumulate);

    layer_norm_rows(pool, x, h, ctx, n, layer.mlp_ln_w, layer.mlp_ln_b);
    kernels::linear(pool, b.wscratch, layer.mlp0_w, &layer.mlp0_b, h, ctx, n, b.big.data(), 4 * n, Epilogue::Gelu);
    kernels::linear(pool, b.wscratch, layer.mlp2_w, &layer.mlp2_b, b.big.data(), ctx, 4 * n, x, n,
                    Epilogue::Accumulate);
  }
  layer_norm_rows(pool, x, x, ctx, n, w.enc_ln_w, w.enc_ln_b);

  // Cross-attention keys and values of every decoder layer.
  for (size_t l = 0; l < w.decoder.size(); ++l) {
    const AttentionWeights& c = w.decoder[l].cross;
    kernels::linear(pool, b.wscratch, c.k_w, nullptr, x, ctx, n, k, n, Epilogue::Store);
    store_keys_by_head(pool, k, ctx, n, dh, b.cross_k.data() + l * per_layer);
    kernels::linear(pool, b.wscratch, c.v_w, &c.v_b, x, ctx, n, v, n, Epilogue::Store);
    store_values_transposed(pool, v, ctx, n, b.cross_vt.data() + l * per_layer, ctx);
  }
  b.encoded = true;
  return {};
}

std::expected<std::span<const float>, std::string> Compute::decode(std::span<const int32_t> tokens, int n_past,
                                                                   int threads, std::span<const int> rows) {
  if (!model_) return std::unexpected(std::string("no model"));
  const HParams& hp = model_->hparams();
  const ModelWeights& w = model_->weights();
  ComputeBuffers& b = *buf_;
  if (!b.encoded) return std::unexpected(std::string("decode called before encode"));
  if (tokens.empty()) return std::unexpected(std::string("decode called without tokens"));
  if (n_past < 0 || int64_t(n_past) + int64_t(tokens.size()) > hp.n_text_ctx)
    return std::unexpected("decoder context overflow: " + std::to_string(n_past) + " + " +
                           std::to_string(tokens.size()) + " tokens exceed " + std::to_string(hp.n_text_ctx));
  for (int32_t t : tokens)
    if (t < 0 || t >= hp.n_vocab) return std::unexpected("token id " + std::to_string(t) + " out of range");
  const int m = int(tokens.size());
  const int last_row = m - 1;
  if (rows.empty()) rows = std::span(&last_row, 1);
  if (rows.size() > size_t(m)) return std::unexpected(std::string("more output rows than tokens"));
  for (int r : rows)
    if (r < 0 || r >= m) return std::unexpected("output row " + std::to_string(r) + " out of range");

  const int n = hp.n_text_state;
  const int heads = hp.n_text_head;
  const int dh = n / heads;
  const int text_ctx = hp.n_text_ctx;
  const int audio_ctx = hp.n_audio_ctx;
  const size_t self_per_layer = size_t(text_ctx) * n;
  try {
    grow_buffers(b, *model_, {pool_for(b, threads).threads(), m, int(rows.size())});
  } catch (const std::exception& e) {
    return std::unexpected("decoder buffers: " + std::string(e.what()));
  }
  ThreadPool& pool = *b.pool;

  float* x = b.dx.data();
  float* h = b.dh.data();
  for (int i = 0; i < m; ++i) {
    kernels::dequantize_row(w.tok_emb.type, w.tok_emb.row(tokens[size_t(i)]), x + size_t(i) * n, n);
    kernels::add_unaligned_row(x + size_t(i) * n, w.dec_pos.row(n_past + i), n);
  }

  const float scale = 1.0f / std::sqrt(float(dh));
  // Attention of each query row over `len(i)` cached keys (halves; a head's keys start `key_head`
  // apart, positions `key_row` apart) and transposed values ([n][ld]); writes the heads' outputs to h.
  auto attend = [&](const float* q, const uint16_t* keys, size_t key_head, int key_row, const uint16_t* values_t,
                    int ld, auto len) {
    pool.run(heads * m, [&](int task, int thread) {
      const int head = task % heads;
      const int i = task / heads;
      const int L = len(i);
      const float* qi = q + size_t(i) * n + size_t(head) * dh;
      float* s = b.attn.data() + size_t(thread) * std::max(text_ctx, audio_ctx);
      kernels::dot_f16_rows(keys + size_t(head) * key_head, key_row, L, qi, dh, s);
      kernels::softmax_row(s, L, scale);
      float* out = h + size_t(i) * n + size_t(head) * dh;
      for (int d = 0; d < dh; ++d) out[d] = kernels::dot_f16(values_t + size_t(head * dh + d) * ld, s, L);
    });
  };

  auto norm = [&](const float* src, float* dst, int rows, const Tensor& lw, const Tensor& lb) {
    if (rows >= 16) return layer_norm_rows(pool, src, dst, rows, n, lw, lb);
    for (int r = 0; r < rows; ++r)
      kernels::layer_norm_row(src + size_t(r) * n, dst + size_t(r) * n, n, lw.f32(), lb.f32(), kLayerNormEps);
  };

  for (size_t l = 0; l < w.decoder.size(); ++l) {
    const DecoderLayer& layer = w.decoder[l];
    uint16_t* sk = b.self_k.data() + l * self_per_layer;
    uint16_t* svt = b.self_vt.data() + l * self_per_layer;

    const AttentionWeights& a = layer.attn;
    norm(x, h, m, a.ln_w, a.ln_b);
    const kernels::LinearOut qkv[] = {{&a.q_w, &a.q_b, b.dq.data(), n, Epilogue::Store},
                                      {&a.k_w, nullptr, b.dk.data(), n, Epilogue::Store},
                                      {&a.v_w, &a.v_b, b.dv.data(), n, Epilogue::Store}};
    kernels::linear_many(pool, b.wscratch, qkv, h, m, n);
    kernels::fp32_to_fp16_row(b.dk.data(), sk + size_t(n_past) * n, int64_t(m) * n);
    for (int i = 0; i < m; ++i)
      for (int c = 0; c < n; ++c)
        svt[size_t(c) * text_ctx + n_past + i] = kernels::fp32_to_fp16(b.dv[size_t(i) * n + c]);
    attend(b.dq.data(), sk, size_t(dh), n, svt, text_ctx, [&](int i) { return n_past + i + 1; });
    kernels::linear(pool, b.wscratch, a.o_w, &a.o_b, h, m, n, x, n, Epilogue::Accumulate);

    const AttentionWeights& c = layer.cross;
    norm(x, h, m, c.ln_w, c.ln_b);
    kernels::linear(pool, b.wscratch, c.q_w, &c.q_b, h, m, n, b.dq.data(), n, Epilogue::Store);
    attend(b.dq.data(), b.cross_k.data() + l * size_t(audio_ctx) * n, size_t(audio_ctx) * dh, dh,
           b.cross_vt.data() + l * size_t(audio_ctx) * n, audio_ctx, [&](int) { return audio_ctx; });
    kernels::linear(pool, b.wscratch, c.o_w, &c.o_b, h, m, n, x, n, Epilogue::Accumulate);

    norm(x, h, m, layer.mlp_ln_w, layer.mlp_ln_b);
    kernels::linear(pool, b.wscratch, layer.mlp0_w, &layer.mlp0_b, h, m, n, b.dmlp.data(), 4 * n, Epilogue::Gelu);
    kernels::linear(pool, b.wscratch, layer.mlp2_w, &layer.mlp2_b, b.dmlp.data(), m, 4 * n, x, n,
                    Epilogue::Accumulate);
  }

  // Only the rows asked for go through the final norm and the vocabulary-sized product.
  for (size_t i = 0; i < rows.size(); ++i)
    kernels::layer_norm_row(x + size_t(rows[i]) * n, h + i * n, n, w.dec_ln_w.f32(), w.dec_ln_b.f32(), kLayerNormEps);
  kernels::linear(pool, b.wscratch, w.tok_emb, nullptr, h, int(rows.size()), n, b.logits.data(), hp.n_vocab,
                  Epilogue::Store);
  return std::span<const float>(b.logits).first(rows.size() * size_t(hp.n_vocab));
}

}  // namespace whisper
