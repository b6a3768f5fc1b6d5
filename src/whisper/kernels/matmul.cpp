#include "whisper/kernels/matmul.hpp"

#include <algorithm>
#include <cassert>

#include "whisper/kernels/blas.hpp"
#include "whisper/kernels/gemm_avx512.hpp"
#include "whisper/kernels/quant.hpp"
#include "whisper/kernels/vec.hpp"

namespace whisper::kernels {
namespace {

void finish(float* y, int n, const float* bias, Epilogue ep) {
  if (bias) add_row(y, bias, n);
  if (ep == Epilogue::Gelu) gelu_row(y, n);
}

// Row by row straight from the stored weights; tasks are blocks of rows of any of the outputs.
void linear_rows(ThreadPool& pool, std::span<const LinearOut> outs, const float* x, int m, int ldx) {
  struct Block { const LinearOut* out; int r0, r1; };
  std::vector<Block> blocks;
  for (const LinearOut& o : outs) {
    const int n = int(o.w->rows());
    // A few blocks per thread for balance, but none so small that handing it out costs more than
    // reading it (at least 32 KiB of weights).
    const int min_rows = int(std::max<size_t>(1, (32u << 10) / std::max<size_t>(1, o.w->row_bytes())));
    const int chunk = std::max({8, min_rows, (n / (pool.threads() * 4)) & ~7});
    for (int r0 = 0; r0 < n; r0 += chunk) blocks.push_back({&o, r0, std::min(n, r0 + chunk)});
  }
  // Quantised weights multiply 8-bit activations, as the reference does: each input row is quantised
  // once here and read by every block.
  int q_cols = 0;
  for (const LinearOut& o : outs)
    if (is_quantized(o.w->type)) q_cols = std::max(q_cols, int(o.w->cols()));
  const int q_stride = q_cols / 32;
  thread_local std::vector<ActivationBlock> xq;
  if (q_cols > 0) {
    if (xq.size() < size_t(m) * q_stride) xq.resize(size_t(m) * q_stride);
    for (int i = 0; i < m; ++i) quantize_activations(x + size_t(i) * ldx, xq.data() + size_t(i) * q_stride, q_cols);
  }
  const ActivationBlock* xq_rows = xq.data();
  pool.run(int(blocks.size()), [&](int task, int) {
    thread_local std::vector<float> row;
    thread_local std::vector<float> out;
    const Block& blk = blocks[size_t(task)];
    const Tensor& w = *blk.out->w;
    const int k = int(w.cols());
    const int r0 = blk.r0, r1 = blk.r1, rows = r1 - r0;
    // Grow only: shrinking and growing again would clear the buffers on every task.
    if (row.size() < size_t(k)) row.resize(size_t(k));
    if (out.size() < size_t(rows) * size_t(m)) out.resize(size_t(rows) * size_t(m));
    if (is_quantized(w.type)) {
      for (int i = 0; i < m; ++i)
        dot_rows_quantized(w.type, w.row(r0), rows, xq_rows + size_t(i) * q_stride, k, out.data() + size_t(i) * rows);
    } else {
      for (int r = r0; r < r1; ++r) {
        if (m <= 2) {  // read the row straight from its storage
          for (int i = 0; i < m; ++i) out[size_t(i) * rows + (r - r0)] = dot_row(w.type, w.row(r), x + size_t(i) * ldx, k);
          continue;
        }
        const float* wr;
        if (w.type == WeightType::F32) {
          wr = reinterpret_cast<const float*>(w.row(r));
        } else {
          dequantize_row(w.type, w.row(r), row.data(), k);
          wr = row.data();
        }
        for (int i = 0; i < m; ++i) out[size_t(i) * rows + (r - r0)] = dot_f32(wr, x + size_t(i) * ldx, k);
      }
    }
    const float* b = blk.out->bias ? blk.out->bias->f32() + r0 : nullptr;
    for (int i = 0; i < m; ++i) {
      float* yi = blk.out->y + size_t(i) * blk.out->ldy + r0;
      const float* oi = out.data() + size_t(i) * rows;
      if (blk.out->ep == Epilogue::Accumulate) add_row(yi, oi, rows);
      else std::copy(oi, oi + rows, yi);
      finish(yi, rows, b, blk.out->ep);
    }
  });
}

// Runs product(i0, j0, rows, cols) over tiles of about four per thread (mb rows by a multiple of
// `granule` columns), each followed by the epilogue on its part of Y.
template <class Product>
void run_tiles(ThreadPool& pool, int m, int n, int mb, int granule, const float* b, float* y, int ldy, Epilogue ep,
               Product&& product) {
  mb = std::min(m, mb);
  const int tiles_m = (m + mb - 1) / mb;
  int nb = n;
  while (nb > 4 * granule && tiles_m * ((n + nb - 1) / nb) < 4 * pool.threads())
    nb = (nb / 2 + granule - 1) / granule * granule;
  const int tiles_n = (n + nb - 1) / nb;
  pool.run(tiles_m * tiles_n, [&](int task, int) {
    const int i0 = (task / tiles_n) * mb;
    const int j0 = (task % tiles_n) * nb;
    const int rows = std::min(mb, m - i0);
    const int cols = std::min(nb, n - j0);
    float* c = y + size_t(i0) * ldy + j0;
    product(i0, j0, rows, cols, c);
    for (int i = 0; i < rows; ++i) finish(c + size_t(i) * ldy, cols, b ? b + j0 : nullptr, ep);
  });
}

// Grow only: shrinking and growing again would clear the buffer on every product.
float* scratch_of(std::vector<float>& scratch, size_t floats) {
  if (scratch.size() < floats) scratch.resize(floats);
  return scratch.data();
}

// The same on AVX-512: the weights are widened straight into register-sized panels.
void linear_avx512(ThreadPool& pool, std::vector<float>& scratch, const Tensor& w, const float* b, const float* x,
                   int m, int ldx, float* y, int ldy, Epilogue ep) {
  const int n = int(w.rows());
  const int k = int(w.cols());
  float* packed = scratch_of(scratch, packed_floats(n, k));
  const int panels = (n + kPanelColumns - 1) / kPanelColumns;
  pool.run(panels, [&](int panel, int) { pack_panel(w.type, w.data, w.row_bytes(), n, k, panel, packed); });
  run_tiles(pool, m, n, 96, kPanelColumns, b, y, ldy, ep, [&](int i0, int j0, int rows, int cols, float* c) {
    gemm_packed(x + size_t(i0) * ldx, ldx, rows, packed, k, j0, cols, c, ldy, ep == Epilogue::Accumulate);
  });
}

void linear_batched(ThreadPool& pool, std::vector<float>& scratch, const Tensor& w, const float* b,
                    const float* x, int m, int ldx, float* y, int ldy, Epilogue ep) {
  if (using_avx512_kernels()) return linear_avx512(pool, scratch, w, b, x, m, ldx, y, ldy, ep);
  const int n = int(w.rows());
  const int k = int(w.cols());
  const float* wf = nullptr;
  if (w.type == WeightType::F32) {
    wf = w.f32();
  } else {
    float* wd = scratch_of(scratch, size_t(n) * size_t(k));
    const int chunk = 32;
    pool.run((n + chunk - 1) / chunk, [&](int task, int) {
      const int r1 = std::min(n, (task + 1) * chunk);
      for (int r = task * chunk; r < r1; ++r) dequantize_row(w.type, w.row(r), wd + size_t(r) * k, k);
    });
    wf = wd;
  }
  run_tiles(pool, m, n, 128, 16, b, y, ldy, ep, [&](int i0, int j0, int rows, int cols, float* c) {
    blas::sgemm(true, rows, cols, k, 1.0f, x + size_t(i0) * ldx, ldx, wf + size_t(j0) * k, k,
                ep == Epilogue::Accumulate ? 1.0f : 0.0f, c, ldy);
  });
}

}  // namespace

void linear_many(ThreadPool& pool, std::vector<float>& scratch, std::span<const LinearOut> outs, const float* x,
                 int m, int ldx) {
  for ([[maybe_unused]] const LinearOut& o : outs)
    assert(o.w->ne[2] == 1 && o.w->ne[3] == 1 && o.w->cols() <= ldx && o.w->rows() <= o.ldy);
  if (m < kBatchedRows) return linear_rows(pool, outs, x, m, ldx);
  for (const LinearOut& o : outs)
    linear_batched(pool, scratch, *o.w, o.bias ? o.bias->f32() : nullptr, x, m, ldx, o.y, o.ldy, o.ep);
}

void linear(ThreadPool& pool, std::vector<float>& scratch, const Tensor& w, const Tensor* bias,
            const float* x, int m, int ldx, float* y, int ldy, Epilogue ep) {
  const LinearOut out{&w, bias, y, ldy, ep};
  linear_many(pool, scratch, std::span(&out, 1), x, m, ldx);
}

}  // namespace whisper::kernels
