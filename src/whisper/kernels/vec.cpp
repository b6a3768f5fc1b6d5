/*
 * Runs arithmetic on rows of numbers: half/single conversion, dot products, addition, softmax,
 * GELU and layer normalisation. The processor is probed once during static initialisation, and
 * most public functions then ask vec() on every call whether to jump to an AVX2 routine or run the
 * plain loop below it. GELU and the unaligned addition reach vector code only through the other
 * row functions, and layer normalisation has one scalar form. The force flags are process-wide
 * atomics, so a change affects later calls on every thread. Vector loops use unaligned loads and
 * finish leftover elements one by one, so row lengths and addresses need no padding.
 */
#include "whisper/kernels/vec.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "whisper/kernels/fp16.hpp"

namespace whisper::kernels {
namespace {

bool detect_avx2() {
  // The detectors run from static initialisers, so the compiler's CPU data is set up explicitly
  // before it is queried.
  __builtin_cpu_init();
  // All three features are required together because the AVX2 routines are compiled for all three
  // and mix them freely.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c");
}

bool detect_avx512_vnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

const bool kHasAvx2 = detect_avx2();
// Must stay below kHasAvx2: initialisers in one source file run in order, and this one reads that
// value.
const bool kHasAvx512Vnni = kHasAvx2 && detect_avx512_vnni();
std::atomic<bool> g_force_portable{false};
std::atomic<bool> g_force_avx2{false};

// Relaxed loading is enough, since the flag publishes no other data; a kernel already running
// simply finishes in the form it started in.
inline bool vec() { return kHasAvx2 && !g_force_portable.load(std::memory_order_relaxed); }

// ---- AVX2 forms -------------------------------------------------------------------------------
#define WHISPER_AVX2 __attribute__((target("avx2,fma,f16c")))

// Folds eight lanes to four, then two, then one by adding the upper half onto the lower each time.
WHISPER_AVX2 inline float hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 sh = _mm_movehdup_ps(lo);
  __m128 s = _mm_add_ps(lo, sh);
  sh = _mm_movehl_ps(sh, s);
  s = _mm_add_ss(s, sh);
  return _mm_cvtss_f32(s);
}

WHISPER_AVX2 void fp16_to_fp32_avx2(const uint16_t* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))));
  // Converts the last n % 8 values singly, because a full vector load here would read past the
  // row.
  for (; i < n; ++i) y[i] = fp16_to_fp32(x[i]);
}

WHISPER_AVX2 void fp32_to_fp16_avx2(const float* x, uint16_t* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
  for (; i < n; ++i) y[i] = fp32_to_fp16(x[i]);
}

// The two load8 overloads, with widen for single values, let dot_avx2 serve floats and halves from
// one template.
WHISPER_AVX2 inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
WHISPER_AVX2 inline __m256 load8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline float widen(float v) { return v; }
inline float widen(uint16_t v) { return fp16_to_fp32(v); }

// Σ a[i]·b[i] with four accumulators; `a` holds floats or halves.
template <class T>
WHISPER_AVX2 float dot_avx2(const T* a, const float* b, int n) {
  // Each fused multiply-add waits for the previous result in its own accumulator, so four separate
  // ones let the additions overlap.
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(load8(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(load8(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(load8(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(load8(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  // With n = 45, the loop above takes 32 elements, this one takes 8, and the scalar loop takes the
  // last 5.
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(load8(a + i), _mm256_loadu_ps(b + i), s0);
  float s = hsum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) s += widen(a[i]) * b[i];
  return s;
}

// Eight sums at once: lane r of the result is the sum of the lanes of v[r].
WHISPER_AVX2 inline __m256 hsum8x8(const __m256* v) {
  // A horizontal add works inside each 128-bit half, so two rounds leave every row with one
  // partial sum per half; the permutes below bring those halves together for the final addition.
  const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
  const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
  // a = [s0 s1 s2 s3 | s0' s1' s2' s3'] (low and high halves of rows 0-3); the same for b.
  return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

WHISPER_AVX2 void dot_f16_rows_avx2(const uint16_t* a, int64_t stride, int rows, const float* b, int n, float* out) {
  int r = 0;
  // The eight-row form has no scalar tail, so it needs whole vectors; with any other n every row
  // goes through dot_avx2.
  if (n % 8 == 0) {
    for (; r + 8 <= rows; r += 8) {
      __m256 acc[8];
      for (int j = 0; j < 8; ++j) acc[j] = _mm256_setzero_ps();
      for (int i = 0; i < n; i += 8) {
        const __m256 bv = _mm256_loadu_ps(b + i);
        // The stride counts halves, not bytes. One load of b serves eight rows, which also gives
        // eight independent accumulators.
        for (int j = 0; j < 8; ++j) acc[j] = _mm256_fmadd_ps(load8(a + (r + j) * stride + i), bv, acc[j]);
      }
      _mm256_storeu_ps(out + r, hsum8x8(acc));
    }
  }
  // Takes the rows left over from groups of eight, for example rows 16 to 19 when rows is 20.
  for (; r < rows; ++r) out[r] = dot_avx2(a + r * stride, b, n);
}

// exp for x <= 0 (softmax arguments); polynomial of the classic single-precision form.
WHISPER_AVX2 inline __m256 exp_avx2(__m256 x) {
  // At -87.3 the power of two chosen below is -126, giving a biased exponent of 1, the smallest
  // that still encodes a normal float. Going lower would corrupt the exponent bits, so smaller
  // inputs are clamped here and zeroed at the end.
  const __m256 lo = _mm256_set1_ps(-87.3f);
  const __m256 underflow = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  x = _mm256_max_ps(x, lo);
  // Picks the nearest whole power of two: x = -1 gives -1.44 + 0.5 = -0.94, whose floor is -1,
  // leaving a remainder of about -0.307 for the polynomial.
  __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
  fx = _mm256_floor_ps(fx);
  // Subtracts fx times ln 2 in two parts. The first constant has few significant bits, so its
  // product is exact, and the second supplies the small correction.
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
  // Builds 2^fx directly in the exponent field: fx = -1 becomes 126, which shifted left by 23 bits
  // reads as 0.5.
  __m256i e = _mm256_add_epi32(_mm256_cvttps_epi32(fx), _mm256_set1_epi32(127));
  e = _mm256_slli_epi32(e, 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
  // Clears the clamped lanes, so a score of negative infinity gets a weight of exactly zero.
  return _mm256_andnot_ps(underflow, y);
}

WHISPER_AVX2 void softmax_avx2(float* x, int n, float scale) {
  // Four independent maxima: one running maximum would wait on itself at every step.
  __m256 m0 = _mm256_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    m0 = _mm256_max_ps(m0, _mm256_loadu_ps(x + j));
    m1 = _mm256_max_ps(m1, _mm256_loadu_ps(x + j + 8));
    m2 = _mm256_max_ps(m2, _mm256_loadu_ps(x + j + 16));
    m3 = _mm256_max_ps(m3, _mm256_loadu_ps(x + j + 24));
  }
  for (; j + 8 <= n; j += 8) m0 = _mm256_max_ps(m0, _mm256_loadu_ps(x + j));
  __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
  __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
  float mx = _mm_cvtss_f32(m4);
  // Carries on from the j where the vector loops stopped, so the tail also counts towards the
  // maximum.
  for (; j < n; ++j) mx = std::max(mx, x[j]);
  const __m256 vs = _mm256_set1_ps(scale);
  // Subtracting the scaled maximum puts the exponents at or near zero and below for a non-negative
  // scale, which is the range exp_avx2 handles.
  const __m256 vm = _mm256_set1_ps(mx * scale);
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 e = exp_avx2(_mm256_fmsub_ps(_mm256_loadu_ps(x + i), vs, vm));
    _mm256_storeu_ps(x + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  float sum = hsum(acc);
  for (; i < n; ++i) {
    x[i] = std::exp(x[i] * scale - mx * scale);
    sum += x[i];
  }
  // With a finite maximum, the largest element contributes about exp(0) = 1, so the sum cannot
  // vanish and its reciprocal stays finite.
  const __m256 inv = _mm256_set1_ps(1.0f / sum);
  i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
  for (; i < n; ++i) x[i] *= 1.0f / sum;
}

WHISPER_AVX2 void add_avx2(float* y, const float* x, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), _mm256_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] += x[i];
}

// ---- GELU table ----------------------------------------------------------------------------------
std::vector<float> make_gelu_table() {
  // One entry for each 16-bit pattern, so any half indexes the table directly without a range
  // check.
  std::vector<float> t(65536);
  for (uint32_t i = 0; i < 65536; ++i)
    t[i] = fp16_to_fp32(fp32_to_fp16(gelu_reference(fp16_to_fp32(uint16_t(i)))));
  return t;
}

const std::vector<float>& gelu_table() {
  // Built on the first call; C++ makes concurrent first callers wait until the one initialisation
  // is finished.
  static const std::vector<float> table = make_gelu_table();
  return table;
}

}  // namespace

bool cpu_has_avx2() { return kHasAvx2; }
void force_portable_kernels(bool on) { g_force_portable.store(on); }
bool using_vector_kernels() { return vec(); }
bool cpu_has_avx512_vnni() { return kHasAvx512Vnni; }
void force_avx2_kernels(bool on) { g_force_avx2.store(on); }
// Forcing the portable kernels also disables these, because vec() then returns false.
bool using_avx512_kernels() { return vec() && kHasAvx512Vnni && !g_force_avx2.load(std::memory_order_relaxed); }

void fp16_to_fp32_row(const uint16_t* x, float* y, int64_t n) {
  if (vec()) return fp16_to_fp32_avx2(x, y, n);
  for (int64_t i = 0; i < n; ++i) y[i] = fp16_to_fp32(x[i]);
}

void fp32_to_fp16_row(const float* x, uint16_t* y, int64_t n) {
  if (vec()) return fp32_to_fp16_avx2(x, y, n);
  for (int64_t i = 0; i < n; ++i) y[i] = fp32_to_fp16(x[i]);
}

float dot_f32(const float* a, const float* b, int n) {
  if (vec()) return dot_avx2(a, b, n);
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float dot_f16(const uint16_t* a, const float* b, int n) {
  if (vec()) return dot_avx2(a, b, n);
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += fp16_to_fp32(a[i]) * b[i];
  return s;
}

void dot_f16_rows(const uint16_t* a, int64_t stride, int rows, const float* b, int n, float* out) {
  if (vec()) return dot_f16_rows_avx2(a, stride, rows, b, n, out);
  for (int r = 0; r < rows; ++r) out[r] = dot_f16(a + r * stride, b, n);
}

void add_row(float* y, const float* x, int n) {
  if (vec()) return add_avx2(y, x, n);
  for (int i = 0; i < n; ++i) y[i] += x[i];
}

void add_unaligned_row(float* y, const void* x, int n) {
  float chunk[256];
  for (int i = 0; i < n; i += 256) {
    const int count = std::min(256, n - i);
    // Copies bytes because reading a float through a misaligned pointer is undefined. With n = 600
    // the chunks hold 256, 256 and 88 values.
    std::memcpy(chunk, static_cast<const uint8_t*>(x) + size_t(i) * sizeof(float), size_t(count) * sizeof(float));
    add_row(y + i, chunk, count);
  }
}

void softmax_row(float* x, int n, float scale) {
  // An empty row has a zero sum, so it must leave before either form divides by it.
  if (n <= 0) return;
  if (vec()) return softmax_avx2(x, n, scale);
  float mx = -INFINITY;
  for (int i = 0; i < n; ++i) mx = std::max(mx, x[i]);
  // This form sums in double while the vector form sums in single precision, so their last digits
  // may differ.
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    x[i] = std::exp((x[i] - mx) * scale);
    sum += x[i];
  }
  const float inv = float(1.0 / sum);
  for (int i = 0; i < n; ++i) x[i] *= inv;
}

float gelu_reference(float x) {
  constexpr float kSqrt2OverPi = 0.79788456080286535587989211986876f;
  constexpr float kCoefA = 0.044715f;
  return 0.5f * x * (1.0f + std::tanh(kSqrt2OverPi * x * (1.0f + kCoefA * x * x)));
}

void gelu_row(float* x, int n) {
  const float* table = gelu_table().data();
  uint16_t h[64];
  for (int i0 = 0; i0 < n; i0 += 64) {
    const int m = std::min(64, n - i0);
    float* p = x + i0;
    fp32_to_fp16_row(p, h, m);
    for (int i = 0; i < m; ++i) {
      // The limits test the original float, not its half. Values from 10 up, including those too
      // large for a half, stay unchanged, and so does NaN because both comparisons fail.
      if (p[i] <= -10.0f) p[i] = 0.0f;
      else if (p[i] < 10.0f) p[i] = table[h[i]];
    }
  }
}

void layer_norm_row(const float* x, float* y, int n, const float* w, const float* b, float eps) {
  // Accumulates in double to limit rounding over long rows. Both passes finish before y is
  // written, so y may be the same row as x.
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i];
  const float mean = float(sum / n);
  double sq = 0.0;
  for (int i = 0; i < n; ++i) {
    const float d = x[i] - mean;
    sq += double(d) * d;
  }
  // With eps above zero, a constant row with zero variance still gets a finite scale.
  const float scale = 1.0f / std::sqrt(float(sq / n) + eps);
  for (int i = 0; i < n; ++i) y[i] = (x[i] - mean) * scale * w[i] + b[i];
}

}  // namespace whisper::kernels
