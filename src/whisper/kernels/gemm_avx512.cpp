/*
 * Computes Y = X · B on row-major floats with AVX-512, after B has been packed into panels of
 * kPanelColumns columns, each laid out depth by depth. pack_panel builds a panel from weight rows,
 * which become the columns of B; pack_columns builds one from a plain float matrix. gemm_packed
 * walks depth slices, then panels, then tiles of rows, and picks the kernel for each tile's row
 * count. The buffer needs packed_floats values, and k must be the same in packing and multiplying
 * because it sets the panel stride.
 */
#include "whisper/kernels/gemm_avx512.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace whisper::kernels {
namespace {

#define WHISPER_AVX512F __attribute__((target("avx2,fma,f16c,avx512f")))

// With two registers for the panel row and one for the broadcast value, 27 are in use.
constexpr int kRows = 12;        // rows of X per register tile: 24 accumulators of 32 registers
constexpr int kDepth = 512;      // K per pass, so that a panel slice and the X rows stay in L2

// C[R × 32] (=|+=) A[R × depth] · panel[depth × 32]; `mask0/1` select the valid columns.
template <int R>
WHISPER_AVX512F void tile(const float* a, int lda, const float* panel, int depth, float* c, int ldc,
                          __mmask16 mask0, __mmask16 mask1, bool add) {
  __m512 acc[R][2];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
  for (int k = 0; k < depth; ++k) {
    const __m512 b0 = _mm512_loadu_ps(panel + size_t(k) * kPanelColumns);
    const __m512 b1 = _mm512_loadu_ps(panel + size_t(k) * kPanelColumns + 16);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[size_t(r) * lda + k]);
      acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
    float* cr = c + size_t(r) * ldc;
    if (add) {
      acc[r][0] = _mm512_add_ps(acc[r][0], _mm512_maskz_loadu_ps(mask0, cr));
      acc[r][1] = _mm512_add_ps(acc[r][1], _mm512_maskz_loadu_ps(mask1, cr + 16));
    }
    // Masked-out columns are neither loaded nor stored, so a narrow last panel leaves memory past
    // the valid columns alone.
    _mm512_mask_storeu_ps(cr, mask0, acc[r][0]);
    _mm512_mask_storeu_ps(cr + 16, mask1, acc[r][1]);
  }
}

using Tile = void (*)(const float*, int, const float*, int, float*, int, __mmask16, __mmask16, bool);

template <int... R>
constexpr auto make_tiles(std::integer_sequence<int, R...>) {
  return std::array<Tile, sizeof...(R)>{&tile<R + 1>...};
}
constexpr auto kTiles = make_tiles(std::make_integer_sequence<int, kRows>{});

// With 20 columns left, the two halves are asked for 20 and 4, giving 0xffff and 0x000f.
__mmask16 columns_mask(int valid) { return valid >= 16 ? __mmask16(0xffff) : valid <= 0 ? 0 : __mmask16((1u << valid) - 1); }

}  // namespace

size_t packed_floats(int n, int k) {
  // n = 40 and k = 10 take two panels, 640 floats.
  return size_t((n + kPanelColumns - 1) / kPanelColumns) * kPanelColumns * size_t(k);
}

void pack_panel(WeightType type, const uint8_t* rows, size_t row_bytes, int n, int k, int panel, float* dst) {
  // Per-thread scratch that only grows; each call writes just its own panel of dst.
  thread_local std::vector<float> row;
  if (row.size() < size_t(k)) row.resize(size_t(k));
  float* out = dst + size_t(panel) * k * kPanelColumns;
  for (int j = 0; j < kPanelColumns; ++j) {
    const int r = panel * kPanelColumns + j;
    if (r < n) dequantize_row(type, rows + size_t(r) * row_bytes, row.data(), k);
    else std::fill(row.begin(), row.begin() + k, 0.0f);
    for (int i = 0; i < k; ++i) out[size_t(i) * kPanelColumns + j] = row[size_t(i)];
  }
}

void pack_columns(const float* src, int ld, int n, int k, int panel, float* dst) {
  float* out = dst + size_t(panel) * k * kPanelColumns;
  const int c0 = panel * kPanelColumns;
  const int valid = std::min(kPanelColumns, n - c0);
  for (int i = 0; i < k; ++i) {
    const float* row = src + size_t(i) * ld + c0;
    float* o = out + size_t(i) * kPanelColumns;
    std::copy(row, row + valid, o);
    std::fill(o + valid, o + kPanelColumns, 0.0f);
  }
}

void gemm_packed(const float* x, int ldx, int rows, const float* packed, int k, int col0, int cols, float* y, int ldy,
                 bool accumulate) {
  for (int k0 = 0; k0 < k; k0 += kDepth) {
    const int depth = std::min(kDepth, k - k0);
    // k = 1200 runs as 512, 512 and 176: only the first slice may overwrite y, the later ones add
    // to its partial sums.
    const bool add = accumulate || k0 > 0;
    for (int c = 0; c < cols; c += kPanelColumns) {
      // col0 must be a multiple of kPanelColumns, since the division drops any remainder.
      const float* panel = packed + size_t((col0 + c) / kPanelColumns) * k * kPanelColumns + size_t(k0) * kPanelColumns;
      const __mmask16 m0 = columns_mask(cols - c), m1 = columns_mask(cols - c - 16);
      for (int r = 0; r < rows; r += kRows) {
        const int rr = std::min(kRows, rows - r);
        kTiles[size_t(rr - 1)](x + size_t(r) * ldx + k0, ldx, panel, depth, y + size_t(r) * ldy + c, ldy, m0, m1, add);
      }
    }
  }
}

}  // namespace whisper::kernels
