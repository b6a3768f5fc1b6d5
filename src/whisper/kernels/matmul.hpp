// Products of activations with weight matrices of any stored type.
#pragma once

#include <span>
#include <vector>

#include "whisper/kernels/thread_pool.hpp"
#include "whisper/model_weights.hpp"

namespace whisper::kernels {

enum class Epilogue {
  Store,       // y = x·Wᵀ + b
  Accumulate,  // y += x·Wᵀ + b (residual connections)
  Gelu,        // y = gelu(x·Wᵀ + b)
};

// Y[m × N] = X[m × K] · Wᵀ (+ bias), W an N × K weight matrix (one stored row per output).
// Many rows at once go through BLAS on a single-precision copy of W made in `scratch`; a few rows
// (decoder steps) read W directly with the vector kernels, which is what bounds a decoder step;
// quantised W then multiplies X quantised to 8 bits per block, in integers.
void linear(ThreadPool& pool, std::vector<float>& scratch, const Tensor& w, const Tensor* bias,
            const float* x, int m, int ldx, float* y, int ldy, Epilogue ep);

// Several products of the same input (the query, key and value projections) in one pass over the
// pool: the same as calling linear() for each, with fewer hand-offs when rows are few.
struct LinearOut {
  const Tensor* w;
  const Tensor* bias;
  float* y;
  int ldy;
  Epilogue ep;
};
void linear_many(ThreadPool& pool, std::vector<float>& scratch, std::span<const LinearOut> outs, const float* x,
                 int m, int ldx);

// Row counts from which linear() switches to BLAS.
constexpr int kBatchedRows = 8;

}  // namespace whisper::kernels
