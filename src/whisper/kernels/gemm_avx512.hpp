// Single-precision products with weights in AVX-512 registers, for processors that have it: the
// BLAS at hand may only use its AVX2 kernels, half the width.
#pragma once

#include <cstddef>

#include "whisper/kernels/quant.hpp"

namespace whisper::kernels {

// Output columns per packed panel.
constexpr int kPanelColumns = 32;

// Floats that pack_panel needs for an N × K weight matrix.
size_t packed_floats(int n, int k);

// Packs the panel `panel` (stored rows panel·32 … +31 of an N × K matrix of `type`, `row_bytes`
// apart) as [k][32] floats at `dst + panel·K·32`, zero past row N.
void pack_panel(WeightType type, const uint8_t* rows, size_t row_bytes, int n, int k, int panel, float* dst);

// Packs columns panel·32 … +31 of a K × N float matrix (rows `ld` apart) as [k][32] at
// `dst + panel·K·32`, zero past column N: products with that matrix itself rather than its transpose.
void pack_columns(const float* src, int ld, int n, int k, int panel, float* dst);

// Y[rows × cols] (=|+=) X[rows × K] · Wᵀ for the weight columns [col0, col0 + cols) of a packed matrix
// (col0 a multiple of 32). Needs cpu_has_avx512_vnni().
void gemm_packed(const float* x, int ldx, int rows, const float* packed, int k, int col0, int cols, float* y, int ldy,
                 bool accumulate);

}  // namespace whisper::kernels
